// vesksdk: the bridge from JavaScript to the client's core library. The core
// is loaded by path and its exported C functions are called by name, either on
// the JavaScript thread, on Node's worker pool, or as a long-running process
// that streams progress texts back from any of the core's threads.
#include <napi.h>

#ifdef _WIN32
#include <windows.h>
#include <delayimp.h>
#include <string.h>
#else
#include "win32_layer.h"
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// The core library's two calling conventions.
using CoreTextFunc = char* (*)(char* argument);
using CoreProgressSink = void (*)(void* context, const char* text);
using CoreProcessFunc = char* (*)(char* argument, CoreProgressSink sink, void* context);

// Entry points are kept as the generic function pointer type and cast to
// their convention at the call site.
using CoreEntry = void (*)();
using CoreFuncMap = std::map<std::string, CoreEntry>;

// One loaded core library. Every call in flight holds a reference, so the
// library is released only when `unloadCore` has dropped it and the last call
// that was already running or queued has ended.
class CoreLibrary {
 public:
  CoreLibrary() = default;
  CoreLibrary(const CoreLibrary&) = delete;
  CoreLibrary& operator=(const CoreLibrary&) = delete;
  ~CoreLibrary() {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  bool load(LPCWSTR path) {
    module_ = LoadLibraryW(path);
    return module_ != nullptr;
  }
  CoreEntry find(const std::string& name) const {
    return reinterpret_cast<CoreEntry>(GetProcAddress(module_, name.c_str()));
  }

 private:
  HMODULE module_ = nullptr;
};

using CoreRef = std::shared_ptr<const CoreLibrary>;

// Module-wide state, shared by every JavaScript environment of the process.
// The maps are defined before the registration below so that they exist
// before Node can run the module's initialisation.
CoreFuncMap coreFuncs;
CoreFuncMap coreProcessFuncs;
std::mutex coreCacheLock;
// Guarded by coreCacheLock, since environments on other threads
// (worker_threads) may call loadCore and unloadCore. Worker threads call only
// the library they hold; they look at this only to know whether it is still
// the current one, whose names may be cached. Never destroyed: only
// unloadCore releases the core, not the end of the process (a Go runtime
// cannot be unloaded safely).
CoreRef& coreHandle = *new CoreRef();

CoreRef currentCore() {
  std::lock_guard<std::mutex> lock(coreCacheLock);
  return coreHandle;
}

// Looks `name` up in `cache`, else asks the library and caches a hit. A call
// that outlived `unloadCore` still resolves in its own library, but must not
// leave an entry that a later core would find.
CoreEntry resolveCoreFunc(CoreFuncMap& cache, const std::string& name, const CoreLibrary& core) {
  std::lock_guard<std::mutex> lock(coreCacheLock);
  const bool cacheable = coreHandle.get() == &core;
  if (cacheable) {
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
  }
  CoreEntry address = core.find(name);
  if (address != nullptr && cacheable) cache.emplace(name, address);
  return address;
}

CoreRef requireCore(Napi::Env env) {
  CoreRef core = currentCore();
  if (!core) throw Napi::Error::New(env, "go lib not loaded");
  return core;
}

// A value that is not a string fails in Node-API, which becomes a TypeError
// with Node-API's own message.
std::string utf8Arg(const Napi::CallbackInfo& info, size_t index) {
  return info[index].As<Napi::String>().Utf8Value();
}

Napi::Function functionArg(const Napi::CallbackInfo& info, size_t index, const char* what) {
  Napi::Value value = info[index];
  if (!value.IsFunction()) {
    throw Napi::TypeError::New(info.Env(), std::string(what) + " must be a function");
  }
  return value.As<Napi::Function>();
}

// The argument block the core receives and keeps: cut at the first NUL, as
// the core reads C text.
char* copyForCore(const std::string& text) {
  char* copy = strdup(text.c_str());
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

void delayedAbort() {
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  std::abort();
}

// Calls a JavaScript callback from a place that has no JavaScript caller. An
// exception it throws is handed to Node's uncaught-exception handling rather
// than left to the thread-safe function, where Node would only warn about it.
void callDetached(Napi::Env env, const Napi::FunctionReference& callback,
                  std::initializer_list<napi_value> args) {
  try {
    callback.Call(args);
  } catch (const Napi::Error& e) {
    napi_fatal_exception(env, e.Value());
  }
}

class CoreAsyncWorker final : public Napi::AsyncWorker {
 public:
  CoreAsyncWorker(const Napi::Function& callback, CoreRef core, std::string name,
                  std::string argument)
      : Napi::AsyncWorker(callback),
        name_(std::move(name)),
        argument_(std::move(argument)),
        core_(std::move(core)) {}

 protected:
  void Execute() override {
    auto func = reinterpret_cast<CoreTextFunc>(resolveCoreFunc(coreFuncs, name_, *core_));
    if (func == nullptr) return;  // reported as success with an empty text
    const char* result = func(copyForCore(argument_));
    if (result == nullptr) {
      SetError("Error in native callback");
      return;
    }
    result_.assign(result);
  }

  void OnOK() override {
    Napi::Env env = Env();
    Callback().Call({env.Null(), Napi::String::New(env, result_)});
  }

 private:
  std::string name_;
  std::string argument_;
  std::string result_;
  CoreRef core_;
};

class CoreProcessWorker final : public Napi::AsyncProgressQueueWorker<char> {
 public:
  // The progress reference is taken by the caller: once the base has made its
  // thread-safe function, nothing here may fail, since that function's
  // finalizer would still refer to a worker that a throw had freed.
  CoreProcessWorker(Napi::FunctionReference onProgress, const Napi::Function& onComplete,
                    CoreRef core, CoreProcessFunc func, std::string name, std::string argument)
      : Napi::AsyncProgressQueueWorker<char>(onComplete),
        name_(std::move(name)),
        argument_(std::move(argument)),
        progressCallback_(std::move(onProgress)),
        core_(std::move(core)),
        func_(func) {}

 protected:
  void Execute(const ExecutionProgress& progress) override {
    progressCell_ = &progress;
    func_(copyForCore(argument_), &CoreProcessWorker::sink, &progressCell_);
    progressCell_ = nullptr;
  }

  void OnProgress(const char* text, size_t /*length*/) override {
    Napi::Env env = Env();
    Napi::HandleScope scope(env);
    callDetached(env, progressCallback_, {env.Null(), Napi::String::New(env, text)});
  }

  void OnOK() override {
    Napi::Env env = Env();
    callDetached(env, Callback(), {env.Null(), Napi::String::New(env, "ok")});
  }

  void OnError(const Napi::Error& e) override {
    Napi::Env env = Env();
    callDetached(env, Callback(), {Napi::String::New(env, e.Message())});
  }

 private:
  // The core may call this from any of its threads, at any rate. It copies
  // the text and queues it without waiting; a text that cannot be copied is
  // dropped, since no exception may cross back into the core.
  static void sink(void* context, const char* text) noexcept {
    if (context == nullptr || text == nullptr) return;
    const ExecutionProgress* progress = *static_cast<const ExecutionProgress* const*>(context);
    if (progress == nullptr) return;
    try {
      progress->Send(text, std::strlen(text) + 1);
    } catch (...) {
    }
  }

  std::string name_;
  std::string argument_;
  const ExecutionProgress* progressCell_ = nullptr;
  Napi::FunctionReference progressCallback_;
  CoreRef core_;
  CoreProcessFunc func_;
};

// ---- the five functions on the exports object ----

// UTF-8 to the UTF-16 path that LoadLibraryW takes, cut at the first NUL.
// An empty result means the text could not be converted.
std::vector<WCHAR> toWidePath(const std::string& utf8) {
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  if (units <= 0) return {};
  std::vector<WCHAR> wide(static_cast<size_t>(units), 0);
  if (MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), units) != units) return {};
  return wide;
}

// A failed load is not reported: the next call into the core says
// "go lib not loaded", and a later loadCore may try another path.
void loadCore(const Napi::CallbackInfo& info) {
  if (currentCore()) return;
  const std::string path = utf8Arg(info, 0);
  const std::vector<WCHAR> widePath = toWidePath(path);
  if (widePath.empty()) return;
  auto core = std::make_shared<CoreLibrary>();
  if (!core->load(widePath.data())) return;
  std::lock_guard<std::mutex> lock(coreCacheLock);
  if (!coreHandle) coreHandle = std::move(core);
}

// Drops the core at once; the process ends two seconds later whatever
// happens meanwhile, because a Go runtime cannot be unloaded and go on.
void unloadCore(const Napi::CallbackInfo& info) {
  CoreRef released;
  {
    std::lock_guard<std::mutex> lock(coreCacheLock);
    released = std::move(coreHandle);
    coreFuncs.clear();
    coreProcessFuncs.clear();
  }
  // `released` goes here: FreeLibrary now, or when the last call in flight ends.
  released.reset();
  try {
    std::thread(delayedAbort).detach();
  } catch (const std::system_error& e) {
    throw Napi::Error::New(info.Env(), std::string("cannot schedule the end of the process: ") +
                                           e.what());
  }
}

Napi::Value callCoreSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const CoreRef core = requireCore(env);
  const std::string name = utf8Arg(info, 0);
  auto func = reinterpret_cast<CoreTextFunc>(resolveCoreFunc(coreFuncs, name, *core));
  if (func == nullptr) throw Napi::Error::New(env, "no gofunc");
  const std::string argument = utf8Arg(info, 1);
  const char* result = func(copyForCore(argument));
  if (result == nullptr) throw Napi::Error::New(env, "Error in native callback");
  return Napi::String::New(env, result, std::strlen(result));
}

void callCoreAsync(const Napi::CallbackInfo& info) {
  CoreRef core = requireCore(info.Env());
  std::string name = utf8Arg(info, 0);
  std::string argument = utf8Arg(info, 1);
  const Napi::Function callback = functionArg(info, 2, "callback");
  auto worker = std::make_unique<CoreAsyncWorker>(callback, std::move(core), std::move(name),
                                                  std::move(argument));
  worker->Queue();
  worker.release();  // deletes itself after its callback
}

void callCoreProcess(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CoreRef core = requireCore(env);
  std::string name = utf8Arg(info, 0);
  std::string argument = utf8Arg(info, 1);
  const Napi::Function onProgress = functionArg(info, 2, "progress callback");
  const Napi::Function onComplete = functionArg(info, 3, "completion callback");
  auto func = reinterpret_cast<CoreProcessFunc>(resolveCoreFunc(coreProcessFuncs, name, *core));
  if (func == nullptr) throw Napi::Error::New(env, "no gofunc");
  auto worker = std::make_unique<CoreProcessWorker>(Napi::Persistent(onProgress), onComplete,
                                                    std::move(core), func, std::move(name),
                                                    std::move(argument));
  try {
    worker->Queue();
  } catch (...) {
    // The thread-safe function's finalizer still refers to the worker, so it
    // must outlive this failure; leaking it is the safe choice.
    worker.release();
    throw;
  }
  worker.release();  // deletes itself after its completion callback
}

Napi::Object initModule(Napi::Env env, Napi::Object exports) {
  exports.Set("loadCore", Napi::Function::New(env, loadCore));
  exports.Set("unloadCore", Napi::Function::New(env, unloadCore));
  exports.Set("callCoreSync", Napi::Function::New(env, callCoreSync));
  exports.Set("callCoreAsync", Napi::Function::New(env, callCoreAsync));
  exports.Set("callCoreProcess", Napi::Function::New(env, callCoreProcess));
  return exports;
}

napi_value registerModule(napi_env env, napi_value exports) {
  return Napi::RegisterModule(env, exports, initModule);
}

napi_module vesksdkModule = {
    NAPI_MODULE_VERSION,   // nm_version
    0,                     // nm_flags
    "src/win/vesksdk.cc",  // nm_filename
    registerModule,        // nm_register_func
    "vesksdk",             // nm_modname
    nullptr,               // nm_priv
    {nullptr, nullptr, nullptr, nullptr},
};

// Registers the module while the library is being loaded, so the library
// needs no exported registration symbol of its own.
struct ModuleRegistration {
  ModuleRegistration() { napi_module_register(&vesksdkModule); }
} moduleRegistration;

}  // namespace

#ifdef _WIN32
// Node-API is imported from "node.exe" with delay loading. Binding that name to
// the process's main executable lets any program that embeds Node.js host the
// addon, whatever its file name.
static FARPROC WINAPI delayLoadHook(unsigned notification, PDelayLoadInfo info) {
  if (notification == dliNotePreLoadLibrary && _stricmp(info->szDll, "node.exe") == 0) {
    return reinterpret_cast<FARPROC>(GetModuleHandleA(nullptr));
  }
  return nullptr;
}

// mingw's delayimp.h declares the hook without the const that MSVC's has,
// and already with C linkage: repeating `extern "C"` on the definition would
// only draw "initialized and declared extern".
#ifdef __MINGW32__
PfnDliHook __pfnDliNotifyHook2 = delayLoadHook;
#else
extern "C" const PfnDliHook __pfnDliNotifyHook2 = delayLoadHook;
#endif
#endif  // _WIN32
