// What one JavaScript environment keeps: the core it calls, the names it has
// resolved there, and the functions it makes callbacks through. Made by the
// module's initialisation, used only on that environment's thread (so without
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
// needs no UTF-8 conversion and builds no string; the keys keep every unit,
// also those after an embedded NUL.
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

napi_ref compiledFunction(napi_env env, const char* source) {
  napi_value script = nullptr;
  napi_value function = nullptr;
  if (napi_create_string_latin1(env, source, NAPI_AUTO_LENGTH, &script) != napi_ok ||
      napi_run_script(env, script, &function) != napi_ok) {
    throwLastError(env);
  }
  return referenceTo(env, function);
}

// Strict-mode functions that call their first argument with the others and
// `this` undefined, compiled once per environment. napi_make_callback, which
// runs a callback in the async context of its call, takes only an object as
// `this`; going through the global Function.prototype.call instead would let
// user code that replaces it see, and swallow, every callback.
class Trampolines {
 public:
  // On the JavaScript thread, before the first callback that needs them;
  // throws when they cannot be made.
  void prepare(napi_env env) {
    if (two_ != nullptr) return;
    // The number of arguments is part of what a callback sees.
    napi_ref one = compiledFunction(env, "(function (f, a) { 'use strict'; f(a); })");
    try {
      two_ = compiledFunction(env, "(function (f, a, b) { 'use strict'; f(a, b); })");
    } catch (...) {
      napi_delete_reference(env, one);
      throw;
    }
    one_ = one;
  }

  // The one that passes `argc` arguments (1 or 2) on; null before prepare.
  napi_value get(napi_env env, size_t argc) const {
    napi_value function = nullptr;
    napi_ref ref = argc == 1 ? one_ : two_;
    if (ref == nullptr || napi_get_reference_value(env, ref, &function) != napi_ok) return nullptr;
    return function;
  }

  void release(napi_env env) {
    for (napi_ref* ref : {&one_, &two_}) {
      if (*ref != nullptr) napi_delete_reference(env, *ref);
      *ref = nullptr;
    }
  }

 private:
  napi_ref one_ = nullptr;
  napi_ref two_ = nullptr;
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
  Trampolines trampolines;

  EnvState() = default;
  EnvState(const EnvState&) = delete;
  EnvState& operator=(const EnvState&) = delete;

  // The environment's end: its references go with it.
  static void finalize(Napi::Env env, EnvState* state) {
    state->trampolines.release(env);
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
};

EnvState& envState(Napi::Env env) { return *env.GetInstanceData<EnvState>(); }

const CoreRef& requireCore(Napi::Env env, EnvState& state) {
  const CoreRef& core = state.core();
  if (!core) throwCoded(env, code::kNotLoaded, "go lib not loaded");
  return core;
}

}  // namespace
