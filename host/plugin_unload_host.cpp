// Loads, uses and unloads the plugin library several times in one process,
// the way an SDK does that unloads a plugin when a call ends, and then ends
// the process normally. The SDK is built with MSVC and knows nothing of the
// plugin's C++ types: it calls through the dispatch table by slot. Media
// threads that ran frames are still alive when the library is unloaded and
// end only afterwards, as the SDK's audio threads do.
//
//   plugin_unload_host [rounds]
//
// Exit status 0 when every round worked and the process ended cleanly; a
// library that leaves exit or thread-end handlers behind makes it crash after
// the last line instead.
#ifdef _WIN32
#include <windows.h>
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
  const int rounds = argc > 1 ? std::atoi(argv[1]) : kDefaultRounds;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: plugin_unload_host [rounds]\n");
    return 2;
  }
  const std::string path = vesk_host::defaultPluginPath();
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
