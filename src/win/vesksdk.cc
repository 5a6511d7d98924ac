// vesksdk: the bridge from JavaScript to the client's core library. The core
// is loaded by path and its C functions called by name: on the JavaScript
// thread, on Node's worker pool, or as a process call that streams progress
// texts from any of the core's threads. This file holds the handlers and the
// registration; the parts are the headers below, each built on those above.
//
// Thread        runs                               touches (guard)
//   JavaScript  handlers, completions, callbacks   coreHandle (coreCacheLock), its EnvState (none)
//   pool        work steps: the core's functions   its worker's texts (the work item),
//                                                  LiveCallTable
//   addon's     work steps where usePool chose it  the same, the pool's queues and each
//   pool        (core_pool.h); detached, never     environment's CompletionChannel (CorePool's
//               joined: the process may end while  lock)
//               one is inside the core
//   core's own  coreProgressSink                   LiveCallTable (counts), a worker's PostStack
//                                                  (CAS), napi_call_threadsafe_function: the one
//                                                  Node-API call made off the JavaScript thread
//   delayedAbort  a 2 s sleep, then abort()        nothing
//
// Object               made by          ended where
//   CoreLibrary        loadCore         with its last CoreRef; its mapping stays (pinned)
//   EnvState           initModule       at its environment's end, with the core it still holds
//   CoreAsyncWorker    callCoreAsync    its pool work's completion, on the JavaScript thread
//   CoreProcessWorker  callCoreProcess  complete() or finalize(), as its State says
//   CompletionChannel  usePool          by the last of its calls to leave a lane once its
//                                       environment has ended
//   CorePool           its first use    never (its threads may outlive exit)
//   ArgumentBlock      the handler      the core's once passed: never freed here, nor results
//   progressContext    the work step    retired when the core function has returned; its slot
//                                       back when the last late sink caller has left
//   BoundExport        bindExports      its environment's cleanup hook (BoundTable,
//                                       bound_export.h)
//   a call whose environment ended: kept among the orphans until the host completes it (Deno
//   never); coreHandle, LiveCallTable, the addon itself: never (core threads may outlive all)
//
// Error rules: a handler throws, and its caller catches; a callback with no
// JavaScript caller below goes to the fatal-exception path; nothing is ever
// thrown into the core, and what the core throws becomes the call's failure.
// Every failure's code and text, and which call delivers it in which form,
// are in error_codes.h. A C++ exception becomes a JavaScript Error in one
// place: handlerEntry's Napi::details::WrapCallback, built with
// NODE_ADDON_API_CPP_EXCEPTIONS_ALL (src/win/CMakeLists.txt), so that a
// Napi::Error goes on as it is and any other std::exception (a bad_alloc of
// a handler's own) becomes an Error with its what(). Off the JavaScript
// thread nothing is thrown: what a core throws is caught by runGuarded
// (core_guard.h) and kept as the call's FailureText.
//
// Surprises:
// - Beside Node-API, a libuv path: where the host is Node.js, callCoreAsync
//   queues its work with the main program's own uv_queue_work (pool_queue.h),
//   outside what Node-API promises; a size check guards it, and any other
//   host, or one whose libuv fails the check, gets Node-API work items.
// - Function.prototype.call and setImmediate are captured at the module's
//   initialisation (EnvState::takeFunctionCall, takeStartGlobals): callbacks
//   are called through that call, and process calls yield through that
//   setImmediate, so a global the application replaces later changes neither.
// - The module registers twice: a global constructor (ModuleRegistration)
//   calls napi_module_register while the library is mapped, and
//   NAPI_MODULE_INIT exports the initializer for an environment that
//   requires the pinned library after Node has forgotten that registration.
// - The parts' module-level globals (coreHandle, orphanCalls, ...) are
//   initialised in include order, before the registration at the foot of
//   this file. That holds because all of it is one translation unit; split
//   into several, the order between them is unspecified.
// - The folder is src/win/ because the addon is written against Win32
//   (LoadLibraryW, GetProcAddress, ...): its deliverable is a Windows DLL.
//   On Linux, win32_layer.h supplies those calls over dlopen, so the same
//   code builds and is tested there too.
//
// A process call (CoreProcessWorker::State, changed on the JavaScript thread):
//   Running    queued, or the core runs  -> Completed by complete(), Orphaned by finalize()
//   Completed  the core has returned     -> Released by wake() once drained, or by complete(),
//                                           which delivers the last texts and the completion
//   Released   the function is released  -> finalize() once the late sink callers have left too
//                                           (also from Completed, if the environment ends): delete
//   Orphaned   the environment ended     -> complete() deletes it, no callback
//   Abandoned  queue() could not queue   -> finalize() deletes it, no callback
//
// Where to change what:
//   a new call kind   a CallKind (env_state.h) if it resolves its own kind of
//                     export; its handler here and its line in initModule; a
//                     worker header if it runs off the JavaScript thread; its
//                     failures in error_codes.h; lib/diagnostics.js and
//                     lib/api.js (the package's wrappers and forms),
//                     lib/index.d.ts, and its suites in tests/addon/ and
//                     tests/smoke/smoke.cjs
//   a bound form      bound_export.h (bindExports and its handlers), over
//                     the same workers; lib/bind.js runs the package's forms
//                     over them
//   progress batching ProgressDelivery (process_worker.h): every backpressure
//                     setting in its head block; CoreProcessWorker::post()
//                     decides when a wake-up is posted
//   core exceptions   runGuarded (core_guard.h) turns them into a
//                     FailureText with code::kCoreException
//
// Where the structure departs from the design, and why, is in docs/differences.md
// ("Where the code differs from the design").
#include <napi.h>

#ifdef _WIN32
#include <windows.h>
#include <delayimp.h>
#include <string.h>
#endif

#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// The parts, each on the ones above it.
#include "core_contract.h"
#include "core_library.h"
#include "core_guard.h"
#include "utf8.h"
#include "core_pool.h"
#include "post_stack.h"
#include "js_error.h"
#include "js_text.h"
#include "call_links.h"
#include "env_state.h"
#include "napi_helpers.h"
#include "host_probe.h"
#include "js_callback.h"
#include "call_cell.h"
#include "async_worker.h"
#include "progress_context.h"
#include "process_worker.h"
#include "sync_call.h"
#include "bound_export.h"

namespace {

// ---- the five functions on the exports object ----

napi_value functionArg(const Napi::CallbackInfo& info, size_t index, const char* what) {
  Napi::Value value = info[index];
  if (!value.IsFunction()) {
    throwCoded(info.Env(), code::kArgType,
               (std::string("vesksdk: ") + what + " must be a function").c_str(), nullptr, true);
  }
  return value;
}

// What a load of `path` came to, for loadCore and loadCoreReporting.
struct LoadOutcome {
  enum Kind { kLoaded, kAlready, kFailed } kind;
  CoreRef core;          // the core loaded now or before; null when kFailed
  LoadFailure failure;   // when kFailed
  bool sameFile = true;  // when kAlready: the path leads to the loaded core's file
};

// A core is loaded already: whether `widePath` names its file, whatever the
// spelling (a symbolic or hard link, "dir/../").
LoadOutcome alreadyLoaded(CoreRef core, const std::vector<WCHAR>& widePath) {
  const bool same = !widePath.empty() && FileIdentity::of(widePath).sameFile(core->identity());
  return {LoadOutcome::kAlready, std::move(core), {}, same};
}

LoadOutcome loadCoreFrom(const std::string& utf8Path) {
  const std::string path = utf8Path.substr(0, utf8Path.find('\0'));
  std::vector<WCHAR> widePath = toWidePath(path);
  if (CoreRef loaded = currentCore()) return alreadyLoaded(std::move(loaded), widePath);
  if (widePath.empty()) return {LoadOutcome::kFailed, nullptr, {0, "the path is not valid UTF-8"}};
  auto core = std::make_shared<CoreLibrary>(path);
  if (!core->load(std::move(widePath))) return {LoadOutcome::kFailed, nullptr, core->failure()};
  std::lock_guard<std::mutex> lock(coreCacheLock);
  // Another environment may have loaded one meanwhile: the first stays.
  if (coreHandle) return alreadyLoaded(coreHandle, toWidePath(path));
  replaceCore(core);
  return {LoadOutcome::kLoaded, std::move(core), {}};
}

// A failed load is not reported: the next call into the core says
// "go lib not loaded", and a later loadCore may try another path.
void loadCore(const Napi::CallbackInfo& info) {
  if (coreLoaded()) return;
  loadCoreFrom(NameArg(info.Env(), info[0]).utf8());
}

// Not one of the five functions, and not enumerable: the package's openCore
// uses it to say why a core did not load. loadCoreReporting(path) loads as
// loadCore does and returns { status: "loaded" | "already" | "failed", path
// (of the core loaded now or before), message, systemCode (when failed) }.
Napi::Value loadCoreReporting(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const LoadOutcome outcome = loadCoreFrom(NameArg(env, info[0]).utf8());
  static const char* const kStatus[] = {"loaded", "already", "failed"};
  Napi::Object result = Napi::Object::New(env);
  result.Set("status", kStatus[outcome.kind]);
  if (outcome.core) result.Set("path", outcome.core->path());
  if (outcome.kind == LoadOutcome::kAlready) result.Set("sameFile", outcome.sameFile);
  if (outcome.kind == LoadOutcome::kFailed) {
    result.Set("message", outcome.failure.text);
    result.Set("systemCode", static_cast<double>(outcome.failure.code));
  }
  return result;
}

// Not enumerable either: { path: the loaded core's path or null, unloading:
// whether an unloadCore has scheduled the end of the process }.
Napi::Value coreState(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CoreRef core;
  {
    std::lock_guard<std::mutex> lock(coreCacheLock);
    core = coreHandle;
  }
  Napi::Object result = Napi::Object::New(env);
  result.Set("path", core ? Napi::Value(Napi::String::New(env, core->path())) : env.Null());
  result.Set("unloading", abortScheduled.load());
  return result;
}

// One line on standard error for each scheduled end: without it the abort
// looks like a crash to the user and to crash reporters.
void announceAbort() {
  const std::time_t at = std::time(nullptr) + 2;
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &at);
#else
  gmtime_r(&at, &utc);
#endif
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::fprintf(
      stderr,
      "vesksdk: unloadCore was called: the process ends with abort() in 2 seconds (at %s), "
      "because a released core's threads cannot be stopped; this end is planned, not a crash\n",
      when);
  std::fflush(stderr);
}

// Drops the core at once; the process ends two seconds later whatever
// happens meanwhile, because a Go runtime cannot be unloaded and go on.
void unloadCore(const Napi::CallbackInfo& info) {
  CoreRef released;
  {
    std::lock_guard<std::mutex> lock(coreCacheLock);
    released = coreHandle;
    replaceCore(nullptr);
  }
  // FreeLibrary now, or when the last call in flight ends (other
  // environments let go of it at their next call).
  envState(info.Env()).forget();
  released.reset();
  // The pool's idle threads end now, the others as their call returns.
  corepool::thePool().stopIdle();
  try {
    std::thread(delayedAbort).detach();
  } catch (const std::system_error& e) {
    throw Napi::Error::New(info.Env(),
                           std::string("cannot schedule the end of the process: ") + e.what());
  }
  abortScheduled.store(true);
  announceAbort();
}

// Not enumerable: usePool(options?) chooses where this environment's
// callCoreAsync and callCoreProcess calls run, and sizes the addon's pool.
// Options: pool "addon" (the addon's own threads, core_pool.h) or "node"
// (Node's worker pool, the default); size, the text calls the addon's pool
// runs at once (1..1024); exitGraceMs, how long an ending environment or
// process waits for calls still inside the core (0..3600000). Returns
// { pool, size, exitGraceMs, threads }, threads being how many the addon's
// pool has now.
std::optional<double> numberOption(Napi::Object options, const char* name, double low,
                                   double high) {
  Napi::Value value = options.Get(name);
  if (value.IsUndefined()) return std::nullopt;
  const std::string what = std::string("vesksdk: ") + name;
  if (!value.IsNumber())
    throwCoded(options.Env(), code::kArgType, (what + " must be a number").c_str(), nullptr, true);
  const double number = value.As<Napi::Number>().DoubleValue();
  if (!(number >= low && number <= high) ||
      number != static_cast<double>(static_cast<long>(number))) {
    throwCoded(options.Env(), code::kArgValue,
               (what + " must be a whole number from " + std::to_string(static_cast<long>(low)) +
                " to " + std::to_string(static_cast<long>(high)))
                   .c_str());
  }
  return number;
}

Napi::Value usePool(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  EnvState& state = envState(env);
  corepool::CorePool& pool = corepool::thePool();
  if (info.Length() > 0 && !info[0].IsUndefined()) {
    if (!info[0].IsObject())
      throwCoded(env, code::kArgType, "vesksdk: the pool options must be an object", nullptr, true);
    Napi::Object options = info[0].As<Napi::Object>();
    Napi::Value which = options.Get("pool");
    std::optional<bool> addon;
    if (!which.IsUndefined()) {
      const std::string name = which.IsString() ? which.As<Napi::String>().Utf8Value() : "";
      if (name != "addon" && name != "node") {
        throwCoded(env, code::kArgValue, "vesksdk: pool must be \"addon\" or \"node\"");
      }
      addon = name == "addon";
    }
    const auto size = numberOption(options, "size", 1, corepool::CorePool::kMaxSize);
    const auto grace = numberOption(options, "exitGraceMs", 0, corepool::CorePool::kMaxGraceMs);
    pool.configure(size ? static_cast<size_t>(*size) : 0, grace ? static_cast<long>(*grace) : -1);
    const bool use = addon.value_or(state.coreChannel() != nullptr);
    if (!state.useCorePool(env, use))
      throwCoded(env, code::kNodeApi, "vesksdk: the addon's pool cannot be used here");
  }
  Napi::Object result = Napi::Object::New(env);
  result.Set("pool", state.coreChannel() != nullptr ? "addon" : "node");
  result.Set("size", static_cast<double>(pool.size()));
  result.Set("exitGraceMs", static_cast<double>(pool.graceMs()));
  result.Set("threads", static_cast<double>(pool.threads()));
  return result;
}

// What each of the three calls starts with: its environment's state, a
// loaded core (else the call throws), and the export's name, its first
// argument.
struct CallStart {
  explicit CallStart(const Napi::CallbackInfo& info)
      : env(info.Env()), state(envState(env)), core(requireCore(env, state)), name(env, info[0]) {}
  Napi::Env env;
  EnvState& state;
  const CoreRef& core;
  const NameArg name;
};

Napi::Value callCoreSync(const Napi::CallbackInfo& info) {
  const CallStart start(info);
  const Napi::Env env = start.env;
  auto func = reinterpret_cast<CoreTextFunc>(start.state.resolveCoreFunc(kTextCall, start.name));
  if (func == nullptr) throwFailure(env, failure::kNoExport, info[0]);
  return Napi::Value(env, syncTextCall(env, func, info[1], [&] { return napi_value(info[0]); }));
}

void callCoreAsync(const Napi::CallbackInfo& info) {
  const CallStart start(info);
  const Napi::Env env = start.env;
  EnvState& state = start.state;
  const CoreRef& core = start.core;
  const NameArg& name = start.name;
  ArgumentBlock argument = readArgumentBlock(env, info[1]);
  const napi_value callback = functionArg(info, 2, "callback");
  // Resolved here, lock-free; a missing export is no error for this call.
  auto func = reinterpret_cast<CoreTextFunc>(state.resolveCoreFunc(kTextCall, name));
  auto call = std::make_unique<CoreAsyncWorker>(core, func, std::move(argument));
  call->setName(name.units());
  call->cell().read(env, state.cellCheck(), info[3]);
  call->cell().watchEnd(state.ending());
  if (func == nullptr && (call->cell().flags() & CallCell::kMissingExportThrows) != 0) {
    throwFailure(env, failure::kNoExport, info[0]);
  }
  CoreAsyncWorker::queue(env, state, std::move(call), callback, resourceName(env));
}

void callCoreProcess(const Napi::CallbackInfo& info) {
  const CallStart start(info);
  const Napi::Env env = start.env;
  EnvState& state = start.state;
  const CoreRef& core = start.core;
  const NameArg& name = start.name;
  ArgumentBlock argument = readArgumentBlock(env, info[1]);
  const napi_value onProgress = functionArg(info, 2, "progress callback");
  const napi_value onComplete = functionArg(info, 3, "completion callback");
  auto func = reinterpret_cast<CoreProcessFunc>(state.resolveCoreFunc(kProcessCall, name));
  if (func == nullptr) throwFailure(env, failure::kNoExport, info[0]);
  auto call = std::make_unique<CoreProcessWorker>(core, func, std::move(argument));
  call->setName(name.units());
  call->cell().read(env, state.cellCheck(), info[4]);
  call->cell().watchEnd(state.ending());
  CoreProcessWorker::queue(env, std::move(call), onProgress, onComplete, resourceName(env));
}

// Node unloads an addon once the last environment that required it has
// ended, which may be a worker's while the process goes on: the core it
// loaded would be forgotten with the module-wide state, and a delayedAbort
// thread left running in unmapped code. Pinned, the addon stays for the life
// of the process, as the core library does.
void pinAddon() {
  static const bool pinned = [] {
    HMODULE self = nullptr;
    return GetModuleHandleExW(
               GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
               reinterpret_cast<LPCWSTR>(&pinAddon), &self) != 0;
  }();
  (void)pinned;
}

// A handler as an anonymous function with no data of its own, so that
// nothing is left to finalize when its environment ends (Deno finalizes
// nothing then; node-addon-api's Function::New attaches a record to each).
// Exceptions reach JavaScript as from Function::New.
template <typename Result, Result (*Handler)(const Napi::CallbackInfo&)>
napi_value handlerEntry(napi_env env, napi_callback_info info) {
  return Napi::details::WrapCallback(env, [&]() -> napi_value {
    Napi::CallbackInfo callbackInfo(env, info);
    if constexpr (std::is_void_v<Result>) {
      Handler(callbackInfo);
      return nullptr;
    } else {
      return Handler(callbackInfo);
    }
  });
}

template <typename Result, Result (*Handler)(const Napi::CallbackInfo&)>
Napi::Value handlerFunction(Napi::Env env) {
  napi_value function = nullptr;
  if (napi_create_function(env, "", 0, handlerEntry<Result, Handler>, nullptr, &function) !=
      napi_ok) {
    throwLastError(env);
  }
  return Napi::Value(env, function);
}

Napi::Object initModule(Napi::Env env, Napi::Object exports) {
  pinAddon();
  // One state per environment; a second initialisation in the same one
  // (another module object) shares it.
  if (env.GetInstanceData<EnvState>() == nullptr) {
    auto state = std::make_unique<EnvState>();
    state->takeFunctionCall(env);
    state->takeContextRunner(env);
    state->takeStartGlobals(env);
    // Calls queued with libuv make a context of their own, so only the other
    // hosts need to know whether a work item's completion carries one.
    state->choosePoolQueue(env);
    if (state->poolDrain() == nullptr) state->probeCompletionContext(env);
    state->watchEnd(env);
    env.SetInstanceData<EnvState, EnvState::finalize>(state.release());
  }
  exports.Set("loadCore", handlerFunction<void, loadCore>(env));
  exports.Set("unloadCore", handlerFunction<void, unloadCore>(env));
  exports.Set("callCoreSync", handlerFunction<Napi::Value, callCoreSync>(env));
  exports.Set("callCoreAsync", handlerFunction<void, callCoreAsync>(env));
  exports.Set("callCoreProcess", handlerFunction<void, callCoreProcess>(env));
  // Hidden from Object.keys, so the exports keep their five functions.
  exports.DefineProperties({
      Napi::PropertyDescriptor::Value("loadCoreReporting",
                                      handlerFunction<Napi::Value, loadCoreReporting>(env)),
      Napi::PropertyDescriptor::Value("coreState", handlerFunction<Napi::Value, coreState>(env)),
      Napi::PropertyDescriptor::Value("usePool", handlerFunction<Napi::Value, usePool>(env)),
      Napi::PropertyDescriptor::Value("bindExports",
                                      handlerFunction<Napi::Value, bindExports>(env)),
  });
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

// Registers the module while the library is being loaded.
struct ModuleRegistration {
  ModuleRegistration() { napi_module_register(&vesksdkModule); }
} moduleRegistration;

}  // namespace

// The registration above runs only when the library is mapped. Pinned, it is
// mapped once: an environment that requires it after every earlier one has
// ended (Node then has forgotten that registration) finds the module through
// Node-API's exported initializer instead.
NAPI_MODULE_INIT() { return registerModule(env, exports); }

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
