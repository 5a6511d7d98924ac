// What one JavaScript environment keeps (EnvState): the core it calls, the
// names it has resolved there (NameCache, one per CallKind), the globals it
// took at the start, and the list of its calls under way (call_links.h).
//
// Threads: the JavaScript thread of its environment only, so it takes no
// lock; only the flag ending() shares is read elsewhere, on pool threads,
// through each call's share of it.
#pragma once

#include <napi.h>

#include <cstdint>
#include <cstring>
#include <atomic>
#include <forward_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "call_cell.h"
#include "call_links.h"
#include "core_library.h"
#include "js_error.h"
#include "js_text.h"
#include "core_pool.h"
#include "pool_queue.h"

namespace {

// Export name to entry point, for the names resolved so far in one core.
// Keyed by the name's UTF-16 units, as JavaScript holds it, so that a hit
// needs no UTF-8 conversion and builds no string; a key ends where the name
// looked up does, at an embedded NUL (NameArg::units).
class NameCache {
 public:
  // The name found last is compared first: an application that calls one
  // export in a loop then pays for no hash.
  CoreEntry find(std::u16string_view name) {
    if (last_ != nullptr && name.size() == lastName_.size() &&
        std::memcmp(name.data(), lastName_.data(), name.size() * sizeof(char16_t)) == 0) {
      return last_;
    }
    auto it = entries_.find(name);
    if (it == entries_.end()) return nullptr;
    remember(it->first, it->second);
    return it->second;
  }
  void add(std::u16string_view name, CoreEntry entry) {
    names_.emplace_front(name);
    entries_.emplace(names_.front(), entry);
    remember(names_.front(), entry);
  }
  void clear() {
    entries_.clear();
    names_.clear();
    last_ = nullptr;
    lastName_ = {};
  }

 private:
  void remember(std::u16string_view name, CoreEntry entry) {
    lastName_ = name;  // a view of names_, which outlives it until clear()
    last_ = entry;
  }

  std::forward_list<std::u16string> names_;  // owns the units the keys point at
  std::unordered_map<std::u16string_view, CoreEntry> entries_;
  std::u16string_view lastName_;
  CoreEntry last_ = nullptr;
};

// The kinds of core function a call resolves, each with a name cache of its
// own: callCoreSync and callCoreAsync call text functions, callCoreProcess
// process functions.
enum CallKind : size_t { kTextCall, kProcessCall, kCallKinds };

// What one JavaScript environment keeps: the core it calls and the names it
// has resolved there, one cache per call kind. Made by the module's
// initialisation and used only on that environment's thread, so it takes no
// lock; it is brought up to date when coreGeneration has moved on.
class EnvState {
 public:
  // The current core, or null when none is loaded.
  const CoreRef& core() {
    if (coreGeneration.load(std::memory_order_acquire) != generation_) refresh();
    return core_;
  }
  // With a core loaded (core() not null): a cached entry, else one resolved
  // now and cached. Null when the core has no export of that name.
  CoreEntry resolveCoreFunc(CallKind kind, const NameArg& name) {
    NameCache& cache = kind == kProcessCall ? coreProcessFuncs() : coreFuncs();
    if (CoreEntry entry = cache.find(name.units())) return entry;
    CoreEntry entry = core_->find(name.utf8().c_str());
    if (entry != nullptr) cache.add(name.units(), entry);
    return entry;
  }
  // Drops this environment's hold on a core that unloadCore released.
  void forget() { refresh(); }

  // Function.prototype.call as it was when the module was initialised: the
  // addon calls callbacks through it (js_callback.h). Throws when it cannot
  // be found.
  void takeFunctionCall(napi_env env) {
    napi_value global = nullptr;
    napi_value function = nullptr;
    napi_value prototype = nullptr;
    napi_value call = nullptr;
    napi_valuetype type = napi_undefined;
    if (napi_get_global(env, &global) != napi_ok ||
        napi_get_named_property(env, global, "Function", &function) != napi_ok ||
        napi_get_named_property(env, function, "prototype", &prototype) != napi_ok ||
        napi_get_named_property(env, prototype, "call", &call) != napi_ok ||
        napi_typeof(env, call, &type) != napi_ok) {
      throwLastError(env);
    }
    if (type != napi_function)
      throw Napi::TypeError::New(env, "Function.prototype.call is not a function");
    functionCall_ = referenceTo(env, call);
  }
  napi_value functionCall(napi_env env) const {
    napi_value call = nullptr;
    if (napi_get_reference_value(env, functionCall_, &call) != napi_ok) return nullptr;
    return call;
  }

  // What a call cell must be (call_cell.h), and setImmediate as it was when
  // the module was initialised: process calls yield between slices through
  // it, so that a test that mocks the timers later, or a polyfill, cannot
  // hold their texts back (null where the host has none).
  const CellCheck& cellCheck() const { return cellCheck_; }
  void takeStartGlobals(napi_env env) {
    cellCheck_.take(env);
    napi_value global = nullptr;
    napi_value immediate = nullptr;
    napi_valuetype type = napi_undefined;
    if (napi_get_global(env, &global) == napi_ok &&
        napi_get_named_property(env, global, "setImmediate", &immediate) == napi_ok &&
        napi_typeof(env, immediate, &type) == napi_ok && type == napi_function) {
      setImmediate_ = referenceTo(env, immediate);
    }
  }
  napi_value setImmediate(napi_env env) const {
    napi_value immediate = nullptr;
    if (setImmediate_ == nullptr ||
        napi_get_reference_value(env, setImmediate_, &immediate) != napi_ok)
      return nullptr;
    return immediate;
  }

  // A native function that runs a piece of the addon's own code as one
  // callback, in whatever async context napi_make_callback gives it: the
  // progress callbacks of one batch then share one switch of context instead
  // of paying for one each (js_callback.h, runInContext). Throws when it
  // cannot be made.
  struct InContextWork {
    void (*run)(napi_env env, void* data);
    void* data;
  };
  void takeContextRunner(napi_env env) {
    napi_value runner = nullptr;
    if (napi_create_function(env, "vesksdkDeliver", NAPI_AUTO_LENGTH, runWork, this, &runner) !=
        napi_ok) {
      throwLastError(env);
    }
    contextRunner_ = referenceTo(env, runner);
  }
  napi_value contextRunner(napi_env env) const {
    napi_value runner = nullptr;
    if (napi_get_reference_value(env, contextRunner_, &runner) != napi_ok) return nullptr;
    return runner;
  }
  // The work the runner does when it is next called; returns the one before,
  // for nested runs.
  InContextWork* setWork(InContextWork* work) {
    InContextWork* before = work_;
    work_ = work;
    return before;
  }

  // Whether a work item's completion runs in the async context of the call
  // that queued it, AsyncLocalStorage's store included: so where the store
  // rides on async hooks (Node.js before 24, and later ones with
  // --no-async-context-frame), not where it rides on context frames, which a
  // Node-API callback scope leaves out (Node.js 24 and later), nor in hosts
  // that carry no store through Node-API. Found once, at the start, by a
  // callback scope of the kind a completion runs in, opened inside
  // AsyncLocalStorage.run; anything unexpected there says no, and calls then
  // make a context of their own. Asked only where calls use work items.
  bool completionsCarryContext() const { return completionsCarryContext_; }
  void probeCompletionContext(napi_env env);

  // Where the host is Node.js, the loop that callCoreAsync queues its work
  // on with libuv itself, and the drain that holds the environment's end for
  // that work (pool_queue.h); null elsewhere, where calls queue a Node-API
  // work item. Chosen once, at the start.
  void* poolLoop() const { return poolLoop_; }
  pool::PoolDrain* poolDrain() const { return poolDrain_; }
  void choosePoolQueue(napi_env env);

  // The addon's own pool (core_pool.h), once usePool has chosen it: the
  // environment's channel back from it; null while calls go to Node's pool.
  corepool::CompletionChannel* coreChannel() const { return useCorePool_ ? coreChannel_ : nullptr; }
  // False when the channel could not be made.
  bool useCorePool(napi_env env, bool use);

  // Set once the environment is ending: by its cleanup hook, or before, by
  // the completion of a call that finds JavaScript stopped (Node.js runs the
  // completions of every work item still queued before any cleanup hook).
  // Every call holds it: a call that no pool thread has taken yet then never
  // enters the core (CallCell::startRefused). Written on the JavaScript
  // thread, read on pool threads; it only ever turns true.
  const std::shared_ptr<std::atomic<bool>>& ending() const { return ending_; }
  void noteIfStopped(napi_env env) {
    if (!ending_->load(std::memory_order_relaxed) && javaScriptStopped(env)) {
      ending_->store(true, std::memory_order_release);
    }
  }

  EnvState() { calls_.prev = calls_.next = &calls_; }
  EnvState(const EnvState&) = delete;
  EnvState& operator=(const EnvState&) = delete;

  // A call of this environment that has been queued.
  void add(CallLink& link) { link.insertAfter(calls_); }

  // Registers the environment's cleanup hook. Every host runs it when the
  // environment ends, also Deno, which runs neither the completion nor the
  // finalizers of calls still under way then, nor the finalizer of the
  // instance data: the hook stops each call's texts, hands the calls over to
  // the orphans, and frees this state.
  void watchEnd(napi_env env) {
    env_ = env;
    if (napi_add_env_cleanup_hook(env, ended, this) != napi_ok) throwLastError(env);
  }

  // The environment's end.
  static void finalize(Napi::Env env, EnvState* state) {
    if (state->functionCall_ != nullptr) napi_delete_reference(env, state->functionCall_);
    if (state->contextRunner_ != nullptr) napi_delete_reference(env, state->contextRunner_);
    if (state->setImmediate_ != nullptr) napi_delete_reference(env, state->setImmediate_);
    state->cellCheck_.release(env);
    delete state;
  }

 private:
  static napi_value runWork(napi_env env, napi_callback_info info) {
    void* data = nullptr;
    if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok || data == nullptr)
      return nullptr;
    InContextWork* work = static_cast<EnvState*>(data)->work_;
    if (work != nullptr) work->run(env, work->data);
    return nullptr;
  }

  // Whether the environment can no longer run JavaScript (a worker being
  // terminated): Node-API then refuses a comparison, the cheapest step that
  // asks, with no exception pending.
  static bool javaScriptStopped(napi_env env) {
    napi_handle_scope scope = nullptr;
    if (napi_open_handle_scope(env, &scope) != napi_ok) return false;
    napi_value null = nullptr;
    bool same = false;
    bool pending = false;
    const bool stopped = napi_get_null(env, &null) == napi_ok &&
                         napi_strict_equals(env, null, null, &same) != napi_ok &&
                         napi_is_exception_pending(env, &pending) == napi_ok && !pending;
    napi_close_handle_scope(env, scope);
    return stopped;
  }

  static void ended(void* data) {
    auto* state = static_cast<EnvState*>(data);
    state->ending_->store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(orphanCalls.lock);
    while (state->calls_.next != &state->calls_) {
      CallLink* link = state->calls_.next;
      link->remove();
      link->envEnded(link->call);
      link->orphan = true;
      link->insertAfter(orphanCalls.head);
    }
    // Replaced instance data is not finalized: this state is freed here, once.
    napi_set_instance_data(state->env_, nullptr, nullptr, nullptr);
    finalize(Napi::Env(state->env_), state);
  }

  void refresh() {
    {
      std::lock_guard<std::mutex> lock(coreCacheLock);
      core_ = coreHandle;
      generation_ = coreGeneration.load(std::memory_order_relaxed);
    }
    for (NameCache& cache : caches_) cache.clear();
  }

  // The two caches by their names in the design: the text-in/text-out functions
  // (callCoreSync, callCoreAsync) and the process functions (callCoreProcess).
  NameCache& coreFuncs() { return caches_[kTextCall]; }
  NameCache& coreProcessFuncs() { return caches_[kProcessCall]; }

  CoreRef core_;
  NameCache caches_[kCallKinds];  // emptied together, so that none keeps a released core's entries
  std::uint64_t generation_ = ~std::uint64_t{0};
  napi_ref functionCall_ = nullptr;
  bool completionsCarryContext_ = false;
  void* poolLoop_ = nullptr;
  pool::PoolDrain* poolDrain_ = nullptr;  // its own: it outlives this state while work completes
  corepool::CompletionChannel* coreChannel_ = nullptr;  // the pool's: it outlives this state too
  bool useCorePool_ = false;
  napi_ref contextRunner_ = nullptr;
  napi_ref setImmediate_ = nullptr;
  CellCheck cellCheck_;
  InContextWork* work_ = nullptr;
  napi_env env_ = nullptr;
  CallLink calls_;  // the list's head: the calls under way
  const std::shared_ptr<std::atomic<bool>> ending_ = std::make_shared<std::atomic<bool>>(false);
};

EnvState& envState(Napi::Env env) { return *env.GetInstanceData<EnvState>(); }

// Null once the environment's cleanup hook has run (for callbacks that the
// host still makes while it tears the environment down).
EnvState* liveEnvState(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<EnvState*>(data);
}

const CoreRef& requireCore(Napi::Env env, EnvState& state) {
  const CoreRef& core = state.core();
  if (!core) throwFailure(env, failure::kNotLoaded);
  return core;
}

}  // namespace
