// Compiled, not run: which interfaces a host may `delete` in each form of the
// public header (tests/plugin/CMakeLists.txt compiles it for the ELF build,
// for the GNU ABI of mingw-w64 and for the Microsoft ABI). Only the natural
// form's ITRTCPlugin, whose virtual destructor is MSVC's deleting one, may be
// deleted; a delete through IMediaEncryptDecryptPlugin, or through either
// interface in the GNU form, would skip the plugin's destructor or free the
// object with the host's allocator. VESK_DELETE_* make the refused deletes
// literal, for the builds that must fail.
#include "veskplugin.h"

template <class T>
T* pointerTo();

template <class T, class = decltype(delete pointerTo<T>())>
constexpr bool deletable(int) {
  return true;
}
template <class T>
constexpr bool deletable(...) {
  return false;
}

static_assert(!deletable<IMediaEncryptDecryptPlugin>(0),
              "delete through IMediaEncryptDecryptPlugin must not compile");
#if VESKPLUGIN_DELETING_DESTRUCTOR_SLOT
static_assert(!deletable<ITRTCPlugin>(0),
              "the GNU form: delete through ITRTCPlugin must not compile");
#else
static_assert(deletable<ITRTCPlugin>(0), "the natural form: delete through ITRTCPlugin works");
#endif

#ifdef VESK_DELETE_DERIVED
void deleteDerived(IMediaEncryptDecryptPlugin* plugin) { delete plugin; }
#endif
#ifdef VESK_DELETE_BASE
void deleteBase(ITRTCPlugin* plugin) { delete plugin; }
#endif
