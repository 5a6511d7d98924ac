// What EnvState learns about its host once, at the start: whether a work
// item's completion carries the caller's async context (the probe), whether
// the host is Node.js, and so which pool a call queues on (libuv's own,
// pool_queue.h; a Node-API work item; or the addon's pool, core_pool.h).
//
// Threads: the JavaScript thread of the environment, during the module's
// initialisation and usePool.
#pragma once

#include <napi.h>

#include "core_pool.h"
#include "env_state.h"
#include "napi_helpers.h"
#include "pool_queue.h"

namespace {

namespace probe {

struct Run {
  napi_value storage = nullptr;
  napi_value resource = nullptr;
  napi_async_context context = nullptr;
};

// Inside storage.run(token, ...): a context made as a call makes its own.
napi_value insideRun(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  napi_value name = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok ||
      napi_create_string_latin1(env, "vesksdk:probe", NAPI_AUTO_LENGTH, &name) != napi_ok) {
    return nullptr;
  }
  Run& run = *static_cast<Run*>(data);
  if (napi_async_init(env, run.resource, name, &run.context) != napi_ok) run.context = nullptr;
  return nullptr;
}

// After the run, as a completion comes: whether a callback scope of that
// context, opened as the host opens a work item's, sees the run's store.
bool scopeSees(napi_env env, const Run& run, napi_value token) {
  napi_callback_scope scope = nullptr;
  if (run.context == nullptr ||
      napi_open_callback_scope(env, run.resource, run.context, &scope) != napi_ok) {
    return false;
  }
  napi_value store =
      callIfFunction(env, run.storage, namedProperty(env, run.storage, "getStore"), 0, nullptr);
  bool same = false;
  const bool seen =
      store != nullptr && napi_strict_equals(env, store, token, &same) == napi_ok && same;
  napi_close_callback_scope(env, scope);
  return seen;
}

}  // namespace probe

void EnvState::probeCompletionContext(napi_env env) {
  probe::Run run;
  napi_value global = nullptr;
  napi_value moduleName = nullptr;
  napi_value storageClass = nullptr;
  napi_value token = nullptr;
  napi_value inside = nullptr;
  if (napi_get_global(env, &global) == napi_ok &&
      napi_create_string_latin1(env, "node:async_hooks", NAPI_AUTO_LENGTH, &moduleName) ==
          napi_ok) {
    napi_value process = namedProperty(env, global, "process");
    napi_value hooks = callIfFunction(env, process, namedProperty(env, process, "getBuiltinModule"),
                                      1, &moduleName);
    storageClass = namedProperty(env, hooks, "AsyncLocalStorage");
  }
  bool carried = false;
  napi_valuetype type = napi_undefined;
  if (storageClass != nullptr && napi_typeof(env, storageClass, &type) == napi_ok &&
      type == napi_function &&
      napi_new_instance(env, storageClass, 0, nullptr, &run.storage) == napi_ok &&
      napi_create_object(env, &token) == napi_ok &&
      napi_create_object(env, &run.resource) == napi_ok &&
      napi_create_function(env, "probe", NAPI_AUTO_LENGTH, probe::insideRun, &run, &inside) ==
          napi_ok) {
    const napi_value args[2] = {token, inside};
    callIfFunction(env, run.storage, namedProperty(env, run.storage, "run"), 2, args);
    carried = probe::scopeSees(env, run, token);
    callIfFunction(env, run.storage, namedProperty(env, run.storage, "disable"), 0, nullptr);
  }
  if (run.context != nullptr) napi_async_destroy(env, run.context);
  bool pending = false;
  napi_value ignored = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_get_and_clear_last_exception(env, &ignored);
    carried = false;
  }
  completionsCarryContext_ = carried;
}

// Node.js, and not a host that answers to its name: Bun and Deno export
// functions named as libuv's, over a loop of their own.
bool hostIsNode(napi_env env) {
  napi_value global = nullptr;
  if (napi_get_global(env, &global) != napi_ok) return false;
  napi_value versions = namedProperty(env, namedProperty(env, global, "process"), "versions");
  const auto isUndefined = [env](napi_value value) {
    napi_valuetype type = napi_null;
    return value != nullptr && napi_typeof(env, value, &type) == napi_ok && type == napi_undefined;
  };
  napi_valuetype node = napi_undefined;
  const napi_value nodeVersion = namedProperty(env, versions, "node");
  return nodeVersion != nullptr && napi_typeof(env, nodeVersion, &node) == napi_ok &&
         node == napi_string && isUndefined(namedProperty(env, versions, "bun")) &&
         isUndefined(namedProperty(env, versions, "deno")) &&
         isUndefined(namedProperty(env, global, "Deno")) &&
         isUndefined(namedProperty(env, global, "Bun"));
}

void EnvState::choosePoolQueue(napi_env env) {
  uv_loop_s* loop = nullptr;
  if (!hostIsNode(env) || pool::hostQueueWork() == nullptr ||
      napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) {
    return;
  }
  poolDrain_ = pool::PoolDrain::watch(env);
  if (poolDrain_ != nullptr) poolLoop_ = loop;
}

void* loopOf(napi_env env) {
  uv_loop_s* loop = nullptr;
  return napi_get_uv_event_loop(env, &loop) == napi_ok ? loop : nullptr;
}

bool EnvState::useCorePool(napi_env env, bool use) {
  if (use && coreChannel_ == nullptr) {
    coreChannel_ = corepool::CompletionChannel::open(env, hostIsNode(env) ? loopOf(env) : nullptr);
  }
  useCorePool_ = use && coreChannel_ != nullptr;
  return useCorePool_ == use;
}

}  // namespace
