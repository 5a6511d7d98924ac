// Bound exports: a core's exports resolved once, by bindExports, and called
// after that through native functions whose data is the resolved entry, so
// that a call reads no name and looks nothing up.
//
// bindExports(textNames, processNames), not enumerable on the exports object,
// returns { text, process }: for each text name [sync(argument),
// async(argument, callback, cell)], for each process name process(argument,
// onProgress, onComplete, cell), or null where the core has no such export.
// The functions behave as callCoreSync, callCoreAsync and callCoreProcess
// without their first argument. A bound function calls only into the core it
// was resolved in: once that core is unloaded, also after another core was
// loaded since, it throws ERR_VESK_NOT_LOADED.
//
// Threads: the JavaScript thread of the environment that made the entries.
// Each environment's entries are its own (BoundTable), freed by its cleanup
// hook, after which none of its functions can run; the registry of tables is
// process-wide, under its lock, and touched only by bindExports and that hook.
#pragma once

#include <napi.h>

#include <forward_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "async_worker.h"
#include "core_contract.h"
#include "core_library.h"
#include "env_state.h"
#include "error_codes.h"
#include "js_callback.h"
#include "js_error.h"
#include "js_text.h"
#include "process_worker.h"
#include "sync_call.h"

namespace {

// One export resolved in one core.
struct BoundExport {
  CoreEntry func;
  // The core it was resolved in. Kept weak: a bound function must not keep a
  // released core; its control block stays, so another core never compares
  // equal to it.
  std::weak_ptr<const CoreLibrary> core;
  std::u16string name;
  CallKind kind;
};

// The entries of one environment, at stable addresses (the functions' data).
// A name bound again in the same core reuses its entry, so that an app that
// binds repeatedly does not grow the table.
class BoundTable {
 public:
  static BoundTable& of(napi_env env) {
    std::lock_guard<std::mutex> lock(registryLock());
    std::unique_ptr<BoundTable>& table = registry()[env];
    if (!table) {
      auto made = std::make_unique<BoundTable>();
      if (napi_add_env_cleanup_hook(env, ended, env) != napi_ok) {
        registry().erase(env);
        throwLastError(env);
      }
      table = std::move(made);
    }
    return *table;
  }

  BoundExport& entry(CallKind kind, std::u16string_view name, CoreEntry func, const CoreRef& core) {
    for (BoundExport& bound : entries_) {
      if (bound.kind == kind && bound.name == name && sameCore(core, bound)) return bound;
    }
    entries_.push_front(BoundExport{func, core, std::u16string(name), kind});
    return entries_.front();
  }

  static bool sameCore(const CoreRef& core, const BoundExport& bound) {
    return core && !core.owner_before(bound.core) && !bound.core.owner_before(core);
  }

 private:
  // The environment's end: none of its bound functions runs after this.
  static void ended(void* env) {
    std::lock_guard<std::mutex> lock(registryLock());
    registry().erase(static_cast<napi_env>(env));
  }
  static std::mutex& registryLock() {
    static std::mutex& lock = *new std::mutex();  // never destroyed: workers may end during exit
    return lock;
  }
  static std::unordered_map<napi_env, std::unique_ptr<BoundTable>>& registry() {
    static auto& tables = *new std::unordered_map<napi_env, std::unique_ptr<BoundTable>>();
    return tables;
  }

  std::forward_list<BoundExport> entries_;
};

napi_value boundName(napi_env env, const BoundExport& bound) {
  napi_value name = nullptr;
  if (napi_create_string_utf16(env, bound.name.data(), bound.name.size(), &name) != napi_ok)
    return nullptr;
  return name;
}

// The current core when it is the one `bound` was resolved in; else throws.
const CoreRef& boundCore(napi_env env, const BoundExport& bound) {
  const CoreRef& core = envState(Napi::Env(env)).core();
  if (!core) throwFailure(env, failure::kNotLoaded, boundName(env, bound));
  if (!BoundTable::sameCore(core, bound)) {
    throwCoded(
        env, code::kNotLoaded,
        "go lib not loaded: the core this export was bound in has been unloaded; bind it again",
        boundName(env, bound));
  }
  return core;
}

// The arguments of a bound call and its entry.
template <size_t Count>
struct BoundArgs {
  BoundArgs(napi_env env, napi_callback_info info) {
    size_t argc = Count;
    void* data = nullptr;
    if (napi_get_cb_info(env, info, &argc, args, nullptr, &data) != napi_ok) throwLastError(env);
    bound = static_cast<const BoundExport*>(data);
  }
  napi_value args[Count] = {};
  const BoundExport* bound = nullptr;
};

napi_value requireFunction(napi_env env, napi_value value, const char* what) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_function) {
    throwCoded(env, code::kArgType,
               (std::string("vesksdk: ") + what + " must be a function").c_str(), nullptr, true);
  }
  return value;
}

// The three forms, each given its call's arguments, entry and core.
napi_value runSync(napi_env env, const BoundArgs<1>& call, const CoreRef&) {
  return syncTextCall(env, reinterpret_cast<CoreTextFunc>(call.bound->func), call.args[0],
                      [&] { return boundName(env, *call.bound); });
}

napi_value runAsync(napi_env env, const BoundArgs<3>& call, const CoreRef& core) {
  ArgumentBlock argument = readArgumentBlock(env, call.args[0]);
  const napi_value callback = requireFunction(env, call.args[1], "callback");
  auto worker = std::make_unique<CoreAsyncWorker>(
      core, reinterpret_cast<CoreTextFunc>(call.bound->func), std::move(argument));
  worker->setName(call.bound->name);
  EnvState& state = envState(Napi::Env(env));
  worker->cell().read(env, state.cellCheck(), call.args[2]);
  worker->cell().watchEnd(state.ending());
  CoreAsyncWorker::queue(env, state, std::move(worker), callback, resourceName(env));
  return nullptr;
}

napi_value runProcess(napi_env env, const BoundArgs<4>& call, const CoreRef& core) {
  ArgumentBlock argument = readArgumentBlock(env, call.args[0]);
  const napi_value onProgress = requireFunction(env, call.args[1], "progress callback");
  const napi_value onComplete = requireFunction(env, call.args[2], "completion callback");
  auto worker = std::make_unique<CoreProcessWorker>(
      core, reinterpret_cast<CoreProcessFunc>(call.bound->func), std::move(argument));
  worker->setName(call.bound->name);
  EnvState& state = envState(Napi::Env(env));
  worker->cell().read(env, state.cellCheck(), call.args[3]);
  worker->cell().watchEnd(state.ending());
  CoreProcessWorker::queue(env, std::move(worker), onProgress, onComplete, resourceName(env));
  return nullptr;
}

// A bound function's handler: its arguments, its entry and its core (or the
// throw that the core is gone), then the form. Exceptions reach JavaScript as
// from the addon's other handlers.
template <size_t Count, napi_value (*Run)(napi_env, const BoundArgs<Count>&, const CoreRef&)>
napi_value boundHandler(napi_env env, napi_callback_info info) {
  return Napi::details::WrapCallback(env, [&]() -> napi_value {
    const BoundArgs<Count> call(env, info);
    return Run(env, call, boundCore(env, *call.bound));
  });
}

napi_value boundFunction(napi_env env, const std::string& name, napi_callback handler,
                         BoundExport& bound) {
  napi_value function = nullptr;
  if (napi_create_function(env, name.c_str(), name.size(), handler, &bound, &function) != napi_ok) {
    throwLastError(env);
  }
  return function;
}

// The bound functions of one name, or null when the core lacks it.
napi_value bindOne(napi_env env, EnvState& state, const CoreRef& core, CallKind kind,
                   napi_value nameValue) {
  const NameArg name(env, nameValue);
  CoreEntry func = state.resolveCoreFunc(kind, name);
  if (func == nullptr) return nullOf(env);
  BoundExport& bound = BoundTable::of(env).entry(kind, name.units(), func, core);
  const std::string utf8 = name.utf8();
  if (kind == kProcessCall) return boundFunction(env, utf8, boundHandler<4, runProcess>, bound);
  napi_value pair = nullptr;
  if (napi_create_array_with_length(env, 2, &pair) != napi_ok ||
      napi_set_element(env, pair, 0, boundFunction(env, utf8, boundHandler<1, runSync>, bound)) !=
          napi_ok ||
      napi_set_element(env, pair, 1, boundFunction(env, utf8, boundHandler<3, runAsync>, bound)) !=
          napi_ok) {
    throwLastError(env);
  }
  return pair;
}

napi_value bindList(napi_env env, EnvState& state, const CoreRef& core, CallKind kind,
                    napi_value names) {
  bool isArray = false;
  uint32_t length = 0;
  if (napi_is_array(env, names, &isArray) != napi_ok || !isArray) {
    throwCoded(env, code::kArgType, "vesksdk: the export names must be an array of strings",
               nullptr, true);
  }
  napi_value bound = nullptr;
  if (napi_get_array_length(env, names, &length) != napi_ok ||
      napi_create_array_with_length(env, length, &bound) != napi_ok) {
    throwLastError(env);
  }
  for (uint32_t i = 0; i < length; ++i) {
    napi_value name = nullptr;
    if (napi_get_element(env, names, i, &name) != napi_ok ||
        napi_set_element(env, bound, i, bindOne(env, state, core, kind, name)) != napi_ok) {
      throwLastError(env);
    }
  }
  return bound;
}

Napi::Value bindExports(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  EnvState& state = envState(env);
  const CoreRef& core = requireCore(env, state);
  Napi::Object result = Napi::Object::New(env);
  result.Set("text", Napi::Value(env, bindList(env, state, core, kTextCall, info[0])));
  result.Set("process", Napi::Value(env, bindList(env, state, core, kProcessCall, info[1])));
  return result;
}

}  // namespace
