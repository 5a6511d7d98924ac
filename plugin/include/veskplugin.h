// veskplugin: the media encryption plugin's interface, for hosts and for the
// plugin itself. A host compiles against this file alone: it is C++17 and
// includes nothing but <stddef.h> and <stdint.h>, so that any toolchain takes
// it, MSVC, clang-cl, mingw g++ or clang, hosted or freestanding.
//
// The host calls the plugin object through its dispatch table by slot and
// the plugin reads the frame record by offset, so the order of the virtual
// operations and the layouts below are fixed; the static_asserts at the end
// hold them. Only the 64-bit build exists.
//
// Threads: a plugin object takes its control calls (init to setParameter, and
// setOutputAllocator) from any thread and serialises them itself; its audio
// hooks may run on any number of media threads at once, also while a control
// call runs. destoryTRTCPlugin waits for the frames still inside a hook, and a
// hook that begins while it runs returns false; no call on the object may
// begin once it has returned. The optional exports below may be called from
// any thread at any time.
#ifndef VESKPLUGIN_H
#define VESKPLUGIN_H

#include <stddef.h>
#include <stdint.h>

static_assert(sizeof(void*) == 8, "veskplugin is a 64-bit library");

// The release this header belongs to, and the number of its binary interface:
// the dispatch table, the records and the exports below. The ABI number
// changes whenever one of them changes incompatibly; a minor release only adds
// (exports, documented behaviour). veskpluginGetVersion reports the DLL's own
// numbers, so a host can refuse a DLL that does not match this header.
#define VESKPLUGIN_VERSION_MAJOR 0
#define VESKPLUGIN_VERSION_MINOR 2
#define VESKPLUGIN_VERSION_PATCH 0
#define VESKPLUGIN_ABI_VERSION 1

// Supplies the output buffer of one frame, on the thread that called the
// frame hook, once per frame and before the hook returns: stores into *outBuf
// a buffer of at least `length` bytes that the host owns, and returns true;
// returns false when it has none. The buffer may be `input` itself. One that
// throws (a C++ exception of the host's runtime, GNU or Microsoft) refuses the
// frame as one that returns false; the exception does not leave the plugin.
using OutputAllocator = bool (*)(const uint8_t* input, uint8_t** outBuf, int32_t length);

// The frame record handed to the audio hooks. The plugin reads originData
// and originDataLength, nothing else, and writes nothing into it.
struct HostAudioFrame {
  uint8_t hostFields[16];    // the host's own
  uint8_t* originData;       // the payload
  int32_t originDataLength;  // its length in bytes
};

// The SDK is built with MSVC, whose dispatch table gives a virtual destructor
// one slot: the scalar deleting destructor, called as (this, flags), bit 0 of
// flags asking for the memory to be freed as well. GCC and clang for mingw
// would give a virtual destructor two slots and shift every operation after
// it by one, so for them the interface declares that one MSVC slot by name,
// deletingDestructor, and VESKPLUGIN_DELETING_DESTRUCTOR_SLOT is 1. A host
// that destroys objects through the interface rather than destoryTRTCPlugin
// tests it: where it is 1 it calls deletingDestructor(1), elsewhere (MSVC,
// clang-cl, the ELF build) it writes `delete`.
#if defined(_WIN32) && defined(__GNUC__)
#define VESKPLUGIN_DELETING_DESTRUCTOR_SLOT 1
#else
#define VESKPLUGIN_DELETING_DESTRUCTOR_SLOT 0
#endif

class ITRTCPlugin {
 public:
#if VESKPLUGIN_DELETING_DESTRUCTOR_SLOT
  // What `delete` does for an MSVC host; returns this. The memory goes back
  // to the library that allocated it.
  virtual void* deletingDestructor(unsigned int flags) = 0;
#else
  // MSVC, clang-cl, and the ELF build of the plugin: the natural form.
  virtual ~ITRTCPlugin() {}
#endif
  virtual bool init() = 0;
  virtual bool uninit() = 0;
  virtual bool load(const char* path) = 0;  // path may be null
  virtual bool unload() = 0;
  virtual bool enable(bool flag) = 0;
  virtual bool setParameter(const char* text) = 0;  // the JSON parameter document
  virtual int32_t getPluginType() { return 0; }

 protected:
#if VESKPLUGIN_DELETING_DESTRUCTOR_SLOT
  // Only deletingDestructor may destroy through the interface: a `delete`
  // would not reach the plugin's destructor.
  ~ITRTCPlugin() = default;
#endif
  // The host's data behind the table pointer; the plugin never touches it.
  uint8_t hostReserved_[16];
};

class IMediaEncryptDecryptPlugin : public ITRTCPlugin {
 public:
  virtual void setOutputAllocator(OutputAllocator allocator) = 0;
  virtual bool reservedHookA(void* arg) = 0;                // returns false; arg may be null
  virtual bool reservedHookB(void* arg) = 0;                // returns false; arg may be null
  virtual bool didEncodeAudio(HostAudioFrame* frame) = 0;   // outgoing, after encoding
  virtual bool willDecodeAudio(HostAudioFrame* frame) = 0;  // incoming, before decoding

 protected:
  // `delete` through this interface does not compile in either form: an
  // object is destroyed through ITRTCPlugin (its deleting destructor, or
  // MSVC's `delete`) or destoryTRTCPlugin. In the GNU form no destructor here
  // would be virtual, so a delete would skip the plugin's own.
  ~IMediaEncryptDecryptPlugin() = default;
};

// What getPluginType returns for a media encryption plugin: the host checks
// it before it casts the ITRTCPlugin* of createTRTCPlugin to this interface.
inline constexpr int32_t kMediaEncryptDecryptPluginType = 2;

// The library's exports (C linkage, undecorated names), as declarations and
// as the function-pointer types a host resolves by these names. Only the
// plugin's own build defines VESKPLUGIN_BUILD; a host that links through the
// import library veskplugin.lib may define VESKPLUGIN_IMPORT for direct
// import calls (it links without it as well, through the import thunks).
#if defined(VESKPLUGIN_BUILD) && defined(_WIN32)
#define VESKPLUGIN_API __declspec(dllexport)
#elif defined(VESKPLUGIN_BUILD)
#define VESKPLUGIN_API __attribute__((visibility("default")))
#elif defined(VESKPLUGIN_IMPORT) && defined(_WIN32)
#define VESKPLUGIN_API __declspec(dllimport)
#else
#define VESKPLUGIN_API
#endif
extern "C" {
VESKPLUGIN_API ITRTCPlugin* createTRTCPlugin();              // a new, independent object per call
VESKPLUGIN_API void destoryTRTCPlugin(ITRTCPlugin* plugin);  // destroys it; null is ignored
}
using CreateTRTCPluginFunc = ITRTCPlugin* (*)();
using DestoryTRTCPluginFunc = void (*)(ITRTCPlugin*);
inline constexpr const char* kCreateTRTCPluginSymbol = "createTRTCPlugin";
inline constexpr const char* kDestoryTRTCPluginSymbol = "destoryTRTCPlugin";

// ---- optional exports: version and log output ---------------------------------
// The SDK knows only the two above; a host that wants more resolves these by
// name too (or links them through veskplugin.lib). All may be called at any
// time, also before createTRTCPlugin, from any thread.

// The DLL's numbers, the same macros it was built with.
struct VeskPluginVersion {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
  uint32_t abi;
};

// True when a DLL that reports `dll` serves a host built with this header:
// the same ABI number and major version, and at least this minor version
// (whose additions the host may use).
inline constexpr bool veskpluginVersionMatches(const VeskPluginVersion& dll) {
  return dll.abi == VESKPLUGIN_ABI_VERSION && dll.major == VESKPLUGIN_VERSION_MAJOR &&
         dll.minor >= VESKPLUGIN_VERSION_MINOR;
}

// Log levels of the plugin's lines.
inline constexpr int32_t kVeskPluginLogDebug = 0;
inline constexpr int32_t kVeskPluginLogInfo = 1;
inline constexpr int32_t kVeskPluginLogWarn = 2;
inline constexpr int32_t kVeskPluginLogError = 3;

// Receives each log line instead of standard output: its level, the whole
// line as it would be printed ("<VeskGCM:Error> message", NUL-terminated,
// without the newline) and the context given with the sink. The line is only
// valid during the call. Calls are made one at a time, never concurrently,
// from whatever thread logged (media threads included), so the sink must be
// quick and must not wait for a lock that the host holds around plugin calls.
// No line is logged under a lock that a control call takes, so the sink may
// make control calls (init to setParameter, setOutputAllocator); lines the
// plugin would log from inside the sink are dropped, veskpluginSetLogSink from
// inside it returns false, and it must not destroy the object. A sink that
// throws loses that line; the exception does not leave the plugin.
using VeskPluginLogSink = void (*)(int32_t level, const char* line, void* context);

extern "C" {
VESKPLUGIN_API void veskpluginGetVersion(VeskPluginVersion* version);  // null is ignored
// Sends every later line to `sink` with `context`; a null sink restores
// standard output. When it returns, no call of the sink before is running or
// will start, so that sink's context may be released; every line goes whole
// to exactly one sink. Returns false, changing nothing, when called from
// inside a sink.
VESKPLUGIN_API bool veskpluginSetLogSink(VeskPluginLogSink sink, void* context);
// Lines below `level` are dropped, wherever they go (default: Debug, all
// lines). kVeskPluginLogError keeps only errors; above it, nothing is logged.
VESKPLUGIN_API void veskpluginSetLogLevel(int32_t level);
}
using VeskPluginGetVersionFunc = void (*)(VeskPluginVersion*);
using VeskPluginSetLogSinkFunc = bool (*)(VeskPluginLogSink, void*);
using VeskPluginSetLogLevelFunc = void (*)(int32_t);
inline constexpr const char* kVeskPluginGetVersionSymbol = "veskpluginGetVersion";
inline constexpr const char* kVeskPluginSetLogSinkSymbol = "veskpluginSetLogSink";
inline constexpr const char* kVeskPluginSetLogLevelSymbol = "veskpluginSetLogLevel";

static_assert(offsetof(HostAudioFrame, originData) == 16, "originData is read at offset 16");
static_assert(offsetof(HostAudioFrame, originDataLength) == 24,
              "originDataLength is read at offset 24");
static_assert(sizeof(HostAudioFrame) == 32, "the frame record is 32 bytes");
static_assert(sizeof(ITRTCPlugin) == 24, "table pointer, then 16 bytes of host data");
static_assert(sizeof(IMediaEncryptDecryptPlugin) == 24, "the derived interface adds no data");
static_assert(sizeof(OutputAllocator) == 8 && sizeof(bool) == 1, "plain pointer and one-byte bool");
static_assert(sizeof(VeskPluginVersion) == 16, "four 32-bit numbers");

#endif  // VESKPLUGIN_H
