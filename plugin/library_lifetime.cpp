#include "library_lifetime.h"

#ifdef _WIN32

#include "platform.h"

#include <openssl/crypto.h>

#include <atomic>

namespace {

// Set once libcrypto is initialised, never cleared (invariant: false until
// then, so a thread's end leaves OpenSSL alone); from then on each thread's
// end releases OpenSSL's records of it.
std::atomic<bool> retained{false};

// The library pins itself when it is loaded, so that no FreeLibrary ever
// unmaps it. Freeing it would leave behind what its static runtime and
// libcrypto registered outside the module, even when no plugin object was
// ever made: winpthreads' TLS index and libstdc++'s exception pool (taken at
// load, never given back: a process that loads and frees the DLL about a
// thousand times runs out of TLS indexes), OpenSSL's exit handler (put into
// the C runtime's process-wide table with _onexit, so it would run at process
// exit inside unmapped code), and per-thread state of threads that are still
// alive (OpenSSL's error and thread-stop records, the thread-local blocks of
// the C++ runtime), which would then never be released. OpenSSL's own DLL
// pins itself for the same reason. Pinned, a later LoadLibrary of it costs
// nothing and its TLS callbacks stay valid for every thread of the process.
void pinLibrary() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&pinLibrary), &self);
}

}  // namespace

void retainLibraryForProcess() noexcept {
  static const bool once = [] {
    // Before anything else in the library touches OpenSSL, so that the first
    // initialisation is this one. Without an exit handler nothing frees
    // OpenSSL's state under media threads that still run at process exit;
    // the system reclaims it with the process. No configuration file is
    // read, neither the one OPENSSL_CONF names nor the default one: the
    // libcrypto linked in here is the plugin's alone, and a file that another
    // user can plant must not switch its cipher off.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    retained.store(true);
    return true;
  }();
  (void)once;
}

// Pins the library on its first load. A thread that ends releases what
// OpenSSL keeps for it, as OpenSSL's own DLL does; the library is pinned, so
// every thread's end reaches this.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) pinLibrary();
  if (reason == DLL_THREAD_DETACH && retained.load()) OPENSSL_thread_stop();
  return TRUE;
}

#else

// The system's shared libcrypto is used here: it keeps itself loaded and is
// shared with the rest of the process, so its settings are not this library's
// to choose, and unloading this library leaves nothing behind.
void retainLibraryForProcess() noexcept {}

#endif
