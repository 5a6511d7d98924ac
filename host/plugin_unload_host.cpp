// Loads, uses and unloads the plugin library several times in one process,
// the way an SDK does that unloads a plugin when a call ends, and then ends
// the process normally. The SDK is built with MSVC and knows nothing of the
// plugin's C++ types: it calls through the dispatch table by slot. Media
// threads that ran frames are still alive when the library is unloaded and
// end only afterwards, as the SDK's audio threads do.
//
//   plugin_unload_host [rounds] [--bare-cycles N]
//
// With --bare-cycles it first loads the library N times, asks for its version
// and frees it again, with no plugin object, as a host does that only checks
// which plugin it has; what the process holds (TLS indexes, private memory)
// must not grow with the cycles.
//
// Exit status 0 when every round worked and the process ended cleanly; a
// library that leaves exit or thread-end handlers behind makes it crash after
// the last line instead.
#ifdef _WIN32
#include <windows.h>
// GetProcessMemoryInfo from KERNEL32 itself (K32GetProcessMemoryInfo).
#define PSAPI_VERSION 2
#include <psapi.h>
#else
#include <dlfcn.h>
#endif

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host.h"

namespace {

using vesk_host::Bytes;

constexpr int kDefaultRounds = 4;
constexpr int kMediaThreads = 4;
constexpr int kFramesPerThread = 500;

using namespace vesk_host::slots;

// The library as the SDK sees it: a module handle and two C entry points.
class Module {
 public:
  explicit Module(const std::string& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  bool loaded() const { return handle_ != nullptr; }
  void* symbol(const char* name) const;

 private:
  void* handle_;
};

#ifdef _WIN32
std::wstring widen(const std::string& utf8) {
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring wide(units > 0 ? static_cast<size_t>(units) : 1, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), units);
  return wide;
}
Module::Module(const std::string& path) : handle_(LoadLibraryW(widen(path).c_str())) {}
Module::~Module() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}
void* Module::symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}
#else
Module::Module(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
Module::~Module() {
  if (handle_ != nullptr) dlclose(handle_);
}
void* Module::symbol(const char* name) const { return dlsym(handle_, name); }
#endif

// A plugin object reached only through its table.
class SlotPlugin {
 public:
  explicit SlotPlugin(void* object) : object_(object) {}

  template <typename Result, typename... Args>
  Result call(Slot slot, Args... args) const {
    using Entry = Result (*)(void*, Args...);
    void* const* table = *static_cast<void* const* const*>(object_);
    return reinterpret_cast<Entry>(table[slot])(object_, args...);
  }
  bool frame(Slot hook, HostAudioFrame* frame) const { return call<bool>(hook, frame); }
  void* object() const { return object_; }

 private:
  void* object_;
};

thread_local Bytes threadOutput;

bool hostAllocator(const uint8_t*, uint8_t** outBuf, int32_t length) {
  if (length < 0) return false;
  threadOutput.assign(static_cast<size_t>(length) + 1, 0);
  *outBuf = threadOutput.data();
  return true;
}

bool runFrame(const SlotPlugin& plugin, Slot hook, const Bytes& payload, Bytes& out) {
  HostAudioFrame frame{};
  frame.originData = const_cast<uint8_t*>(payload.data());
  frame.originDataLength = static_cast<int32_t>(payload.size());
  if (!plugin.frame(hook, &frame)) return false;
  out.assign(threadOutput.begin(), threadOutput.begin() + static_cast<long>(payload.size()));
  return true;
}

// Lets media threads stay alive, idle, until the round says they may end.
class Gate {
 public:
  void open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Encrypts and decrypts payloads of every common frame size; each frame must
// come back as it went in and must not pass through unchanged.
bool mediaThreadFrames(const SlotPlugin& plugin, int thread) {
  Bytes payload, sealed, opened;
  for (int i = 0; i < kFramesPerThread; ++i) {
    payload.resize(static_cast<size_t>(1 + (i * 37 + thread) % 1920));
    for (size_t b = 0; b < payload.size(); ++b)
      payload[b] = static_cast<uint8_t>(b * 7 + i + thread);
    if (!runFrame(plugin, kDidEncodeAudio, payload, sealed)) return false;
    if (!runFrame(plugin, kWillDecodeAudio, sealed, opened)) return false;
    if (opened != payload || sealed == payload) return false;
  }
  return true;
}

Bytes fromHex(const char* hex) {
  Bytes out;
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    out.push_back(static_cast<uint8_t>(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

// One known answer (McGrew-Viega test case 3, first block), so that a plugin
// that only round-trips is not taken for a working one.
bool knownAnswer(const SlotPlugin& plugin) {
  const Bytes plain = fromHex("d9313225f88406e5a55909c5aff5269a");
  const Bytes expected = fromHex("42831ec2217774244b7221b784d0d49c");
  Bytes out;
  return runFrame(plugin, kDidEncodeAudio, plain, out) && out == expected;
}

bool fail(int round, const char* what) {
  std::printf("plugin_unload_host: round %d: %s\n", round, what);
  std::fflush(stdout);
  return false;
}

// Joins threads on every way out of a round, after the library is gone.
struct MediaThreads {
  Gate mayEnd;
  std::vector<std::thread> threads;
  ~MediaThreads() {
    mayEnd.open();
    for (std::thread& t : threads) t.join();
  }
};

// What one process holds that a library's load and free could leave behind.
struct Holdings {
  long long tlsIndex;      // the lowest free TLS index (Windows), else 0
  long long privateBytes;  // committed private memory (Windows), data segment elsewhere
};

#ifdef _WIN32
Holdings holdings() {
  Holdings now{};
  const DWORD index = TlsAlloc();  // the lowest free one: leaked indexes push it up
  if (index != TLS_OUT_OF_INDEXES) {
    now.tlsIndex = index;
    TlsFree(index);
  } else {
    now.tlsIndex = -1;
  }
  // The commit charge: the same as PrivateUsage on Windows, and the one of the
  // two that wine fills in.
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
    now.privateBytes = static_cast<long long>(counters.PagefileUsage);
  return now;
}
#else
Holdings holdings() {
  Holdings now{};
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return now;
  char line[256];
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    long long kib = 0;
    if (std::sscanf(line, "VmData: %lld kB", &kib) == 1) now.privateBytes = kib * 1024;
  }
  std::fclose(status);
  return now;
}
#endif

// Growth allowed over all the cycles after the first: a few hundred bytes a
// cycle pass, a static runtime's TLS index and exception pool taken at every
// load (76 KB a cycle on Windows, 6 KB under wine) do not.
constexpr long long kMaxBareGrowth = 1 << 20;
constexpr long long kMaxTlsIndexGrowth = 2;

bool bareCycle(const std::string& path) {
  Module module(path);
  if (!module.loaded()) return false;
  const auto getVersion =
      reinterpret_cast<VeskPluginGetVersionFunc>(module.symbol(kVeskPluginGetVersionSymbol));
  if (getVersion == nullptr) return false;
  VeskPluginVersion version{};
  getVersion(&version);
  return veskpluginVersionMatches(version);
}

bool runBareCycles(const std::string& path, int cycles) {
  if (!bareCycle(path)) return fail(1, "cannot load the library or read its version");
  const Holdings first = holdings();
  for (int cycle = 2; cycle <= cycles; ++cycle) {
    if (!bareCycle(path)) return fail(cycle, "cannot load the library or read its version");
  }
  const Holdings last = holdings();
  const long long grown = last.privateBytes - first.privateBytes;
  std::printf(
      "plugin_unload_host: %d load/version/free cycles without a plugin object: lowest free TLS "
      "index %lld -> %lld, private memory %lld -> %lld bytes (%+lld)\n",
      cycles, first.tlsIndex, last.tlsIndex, first.privateBytes, last.privateBytes, grown);
  std::fflush(stdout);
  if (last.tlsIndex < 0 || last.tlsIndex - first.tlsIndex > kMaxTlsIndexGrowth)
    return fail(cycles, "the cycles used up TLS indexes");
  if (first.privateBytes <= 0) return fail(cycles, "cannot read the process's memory use");
  if (grown > kMaxBareGrowth) return fail(cycles, "the cycles kept memory");
  return true;
}

bool runRound(int round, const std::string& path, MediaThreads& media) {
  Module module(path);
  if (!module.loaded()) return fail(round, "cannot load the plugin library");
  const auto create =
      reinterpret_cast<CreateTRTCPluginFunc>(module.symbol(kCreateTRTCPluginSymbol));
  const auto destroy =
      reinterpret_cast<DestoryTRTCPluginFunc>(module.symbol(kDestoryTRTCPluginSymbol));
  if (create == nullptr || destroy == nullptr) return fail(round, "entry points missing");

  void* object = create();
  if (object == nullptr) return fail(round, "createTRTCPlugin returned null");
  const SlotPlugin plugin(object);
  const Bytes key = fromHex("feffe9928665731c6d6a8f9467308308");
  const Bytes iv = fromHex("cafebabefacedbaddecaf888");
  const std::string parameters = vesk_host::parameterText(key, iv);
  bool ok = plugin.call<int32_t>(kGetPluginType) == kMediaEncryptDecryptPluginType &&
            plugin.call<bool>(kInit);
  if (ok) {
    plugin.call<void>(kSetOutputAllocator, &hostAllocator);
    ok = plugin.call<bool>(kSetParameter, parameters.c_str()) && plugin.call<bool>(kEnable, true);
  }
  ok = ok && knownAnswer(plugin);

  std::mutex resultLock;
  std::condition_variable framesDone;
  int finished = 0;
  bool framesOk = true;
  if (ok) {
    for (int t = 0; t < kMediaThreads; ++t) {
      media.threads.emplace_back([&, t] {
        const bool good = mediaThreadFrames(plugin, t);
        {
          const std::lock_guard<std::mutex> lock(resultLock);
          framesOk = framesOk && good;
          ++finished;
          framesDone.notify_all();
        }
        media.mayEnd.wait();  // alive, out of the plugin, while it is unloaded
      });
    }
    std::unique_lock<std::mutex> lock(resultLock);
    framesDone.wait(lock, [&] { return finished == kMediaThreads; });
  }
  plugin.call<bool>(kUninit);
  destroy(static_cast<ITRTCPlugin*>(object));
  if (!ok) return fail(round, "configuring or the known-answer frame failed");
  if (!framesOk) return fail(round, "a media thread's frame failed");
  return true;  // the module is unloaded here, then the media threads end
}

// Registered before the library is first loaded, so that it runs after every
// exit handler the library may have left: its line shows they all returned.
void lastExitHandler() {
  std::printf("plugin_unload_host: exit handlers done\n");
  std::fflush(stdout);
}

#ifdef _WIN32
// Wine's crash dialog makes a crashed process end with status 0: a crash
// during exit must still fail the run.
LONG WINAPI exitOnCrash(EXCEPTION_POINTERS* info) {
  char line[128];
  const int n =
      std::snprintf(line, sizeof(line), "plugin_unload_host: crashed, exception 0x%08lx at %p\n",
                    info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(n), &written, nullptr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  SetUnhandledExceptionFilter(exitOnCrash);
#endif
  std::atexit(lastExitHandler);
  int rounds = kDefaultRounds;
  int bareCycles = 0;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bare-cycles") == 0 && i + 1 < argc) {
      bareCycles = std::atoi(argv[++i]);
      usage = usage || bareCycles < 1;
    } else {
      rounds = std::atoi(argv[i]);
      usage = usage || rounds < 1;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: plugin_unload_host [rounds] [--bare-cycles N]\n");
    return 2;
  }
  const std::string path = vesk_host::defaultPluginPath();
  if (bareCycles > 0 && !runBareCycles(path, bareCycles)) return 1;
  for (int round = 1; round <= rounds; ++round) {
    bool ok;
    {
      MediaThreads media;
      ok = runRound(round, path, media);
    }
    if (!ok) return 1;
    std::printf(
        "plugin_unload_host: round %d of %d: loaded, %d frames on %d media threads, "
        "unloaded, threads ended\n",
        round, rounds, 2 * kFramesPerThread * kMediaThreads, kMediaThreads);
    std::fflush(stdout);
  }
  std::printf("plugin_unload_host: all %d rounds passed, returning from main\n", rounds);
  std::fflush(stdout);
  return 0;
}
