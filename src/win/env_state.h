// What one JavaScript environment keeps: the core it calls and the names it
// has resolved there. Made by the module's initialisation, used only on that environment's thread (so without
// a lock), ended with the environment.
#pragma once

#include <napi.h>

#include <cstdint>
#include <forward_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core_library.h"
#include "js_error.h"
#include "js_text.h"

namespace {

// Export name to entry point, for the names resolved so far in one core.
// Keyed by the name's UTF-16 units, as JavaScript holds it, so that a hit
// needs no UTF-8 conversion and builds no string; a key ends where the name
// looked up does, at an embedded NUL (NameArg::units).
class NameCache {
 public:
  CoreEntry find(std::u16string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second;
  }
  void add(std::u16string_view name, CoreEntry entry) {
    names_.emplace_front(name);
    entries_.emplace(names_.front(), entry);
  }
  void clear() {
    entries_.clear();
    names_.clear();
  }

 private:
  std::forward_list<std::u16string> names_;  // owns the units the keys point at
  std::unordered_map<std::u16string_view, CoreEntry> entries_;
};

// What one JavaScript environment keeps: the core it calls and the names it
// has resolved there. Used only on that environment's thread, so it takes no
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
  CoreEntry resolveCoreFunc(NameCache& cache, const NameArg& name) {
    if (CoreEntry entry = cache.find(name.units())) return entry;
    CoreEntry entry = core_->find(name.utf8().c_str());
    if (entry != nullptr) cache.add(name.units(), entry);
    return entry;
  }
  // Drops this environment's hold on a core that unloadCore released.
  void forget() { refresh(); }

  NameCache coreFuncs;
  NameCache coreProcessFuncs;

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
        napi_get_named_property(env, prototype, "call", &call) != napi_ok || napi_typeof(env, call, &type) != napi_ok) {
      throwLastError(env);
    }
    if (type != napi_function) throw Napi::TypeError::New(env, "Function.prototype.call is not a function");
    functionCall_ = referenceTo(env, call);
  }
  napi_value functionCall(napi_env env) const {
    napi_value call = nullptr;
    if (napi_get_reference_value(env, functionCall_, &call) != napi_ok) return nullptr;
    return call;
  }

  EnvState() = default;
  EnvState(const EnvState&) = delete;
  EnvState& operator=(const EnvState&) = delete;

  // The environment's end.
  static void finalize(Napi::Env env, EnvState* state) {
    if (state->functionCall_ != nullptr) napi_delete_reference(env, state->functionCall_);
    delete state;
  }

 private:
  void refresh() {
    {
      std::lock_guard<std::mutex> lock(coreCacheLock);
      core_ = coreHandle;
      generation_ = coreGeneration.load(std::memory_order_relaxed);
    }
    coreFuncs.clear();
    coreProcessFuncs.clear();
  }

  CoreRef core_;
  std::uint64_t generation_ = ~std::uint64_t{0};
  napi_ref functionCall_ = nullptr;
};

EnvState& envState(Napi::Env env) { return *env.GetInstanceData<EnvState>(); }

const CoreRef& requireCore(Napi::Env env, EnvState& state) {
  const CoreRef& core = state.core();
  if (!core) throw Napi::Error::New(env, "go lib not loaded");
  return core;
}

}  // namespace
