// Calls from the addon into JavaScript that no JavaScript caller waits for:
// a result, progress text or completion, called in the async context of the
// call it belongs to. What such a callback throws, and a value that cannot be
// made for it, go to the fatal-exception path (js_error.h).
#pragma once

#include <napi.h>

#include <algorithm>

#include "env_state.h"
#include "js_error.h"
#include "js_text.h"

namespace {

// What a core call holds of Node-API while it is under way: its environment,
// the async context that its callbacks run in (the one current when the call
// was made, so that AsyncLocalStorage follows them), and its work item. Both
// are released with the call, on the JavaScript thread.
class CallHandles {
 public:
  CallHandles() = default;
  CallHandles(const CallHandles&) = delete;
  CallHandles& operator=(const CallHandles&) = delete;
  ~CallHandles() {
    if (work != nullptr) napi_delete_async_work(env, work);
    if (context != nullptr) napi_async_destroy(env, context);
  }

  // Opens the async context in `callEnv`; returns its resource object.
  napi_value openContext(napi_env callEnv, napi_value resourceName) {
    env = callEnv;
    napi_value resource = nullptr;
    if (napi_create_object(env, &resource) != napi_ok ||
        napi_async_init(env, resource, resourceName, &context) != napi_ok) {
      throwLastError(env);
    }
    return resource;
  }

  napi_env env = nullptr;
  napi_async_context context = nullptr;
  napi_async_work work = nullptr;
};

// Calls a callback with one or two arguments, in the async context of the
// call that it belongs to (AsyncLocalStorage follows it in every Node line).
// `this` is undefined, through the environment's trampolines, unless a
// receiver object is given. What the callback throws is reported as uncaught.
void callInContext(napi_env env, napi_async_context context, napi_ref callback, size_t argc, const napi_value* args,
                   napi_value receiver = nullptr) {
  napi_value function = nullptr;
  if (argc < 1 || argc > 2 || napi_get_reference_value(env, callback, &function) != napi_ok || function == nullptr) {
    return;
  }
  napi_value result = nullptr;  // some hosts write it unasked
  napi_status status;
  if (receiver != nullptr) {
    status = napi_make_callback(env, context, receiver, function, argc, args, &result);
  } else {
    napi_value trampoline = envState(Napi::Env(env)).trampolines.get(env, argc);
    if (trampoline == nullptr) return;
    napi_value passed[3] = {function, nullptr, nullptr};
    std::copy(args, args + argc, passed + 1);
    status = napi_make_callback(env, context, trampoline, trampoline, argc + 1, passed, &result);
  }
  if (status != napi_ok) reportUncaught(env);
}

// A string for a detached callback; when Node-API refuses (a text longer than
// JavaScript allows), its error goes to the uncaught-exception handling.
bool detachedString(napi_env env, const char* text, size_t length, napi_value* result) {
  if (createText(env, text, length, result) == napi_ok) return true;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && !pending) {
    napi_fatal_exception(env, Napi::Error::New(env).Value());
  } else {
    reportUncaught(env);
  }
  return false;
}

// The async resource name of every call's work and thread-safe function.
napi_value resourceName(napi_env env) {
  napi_value name = nullptr;
  if (napi_create_string_latin1(env, "generic", 7, &name) != napi_ok) throwLastError(env);
  return name;
}

napi_value nullOf(napi_env env) {
  napi_value value = nullptr;
  napi_get_null(env, &value);
  return value;
}

}  // namespace
