// Calls from the addon into JavaScript that no JavaScript caller waits for:
// a result, progress text or completion, called in the async context of the
// call it belongs to. CallContext holds that context and the call's
// callbacks; callInContext makes the call. What such a callback throws, and a
// value that cannot be made for it, go to the fatal-exception path
// (js_error.h).
#pragma once

#include <napi.h>

#include "env_state.h"
#include "js_error.h"
#include "js_text.h"

namespace {

// The async context that a call's callbacks run in: the one current when the
// call was made, so that AsyncLocalStorage follows them in every Node line
// (Node 24 and later restore the store only through napi_make_callback with a
// context of napi_async_init; a work item's completion and a callback scope
// lose it). Its resource object, which the call's work item shares where
// there is one, is held for the life of the call: Node-API holds it weakly,
// and a GC would take the store with it.
class CallContext {
 public:
  CallContext() = default;
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  ~CallContext() {
    for (size_t i = 0; i < held_; ++i) napi_delete_reference(env_, callbacks_[i]);
    if (context_ != nullptr) napi_async_destroy(env_, context_);
    if (resource_ != nullptr) napi_delete_reference(env_, resource_);
  }

  // On the JavaScript thread; returns the resource object, which the caller
  // hands to the call's work item where there is one (a libuv request or the
  // addon's pool takes none). `held` keeps it by a reference of the call's
  // own; without, the work item alone holds it (Node's holds its resource
  // strongly until it is deleted, which is after this context).
  napi_value open(napi_env env, napi_value resourceName, bool held = true) {
    env_ = env;
    napi_value resource = nullptr;
    if (napi_create_object(env, &resource) != napi_ok) throwLastError(env);
    if (held) resource_ = referenceTo(env, resource);
    if (napi_async_init(env, resource, resourceName, &context_) != napi_ok) throwLastError(env);
    return resource;
  }

  // For a call whose callback runs from its work item's completion, where
  // the host's completion already runs in the context of the call (the
  // environment found so at its start, EnvState::completionsCarryContext):
  // the work item's own resource and context are the call's, and none is
  // made here. Elsewhere as open(), with the resource held by the work item.
  napi_value openForCompletion(napi_env env, napi_value resourceName, bool carried) {
    env_ = env;
    return carried ? nullptr : open(env, resourceName, false);
  }

  napi_async_context context() const { return context_; }

  // After open(): keeps one of the call's callbacks for the life of the call.
  napi_ref hold(napi_value callback) {
    napi_ref ref = referenceTo(env_, callback);
    callbacks_[held_++] = ref;
    return ref;
  }

 private:
  napi_ref callbacks_[2] = {};  // a call has at most two: progress and completion
  size_t held_ = 0;
  napi_env env_ = nullptr;
  napi_ref resource_ = nullptr;
  napi_async_context context_ = nullptr;
};

// Calls a callback in the async context that is current (inside
// runInContext's body, or a completion that already runs in its call's),
// with `this` undefined unless a receiver is given. What it throws is
// reported as uncaught.
void callPlain(napi_env env, napi_ref callback, size_t argc, const napi_value* args,
               napi_value receiver = nullptr) {
  napi_value function = nullptr;
  if (napi_get_reference_value(env, callback, &function) != napi_ok || function == nullptr ||
      (receiver == nullptr && napi_get_undefined(env, &receiver) != napi_ok)) {
    return;
  }
  napi_value result = nullptr;
  if (napi_call_function(env, receiver, function, argc, args, &result) != napi_ok)
    reportUncaught(env);
}

// Calls a callback that no JavaScript caller waits for, in the async context
// of its call. `this` is undefined, unless a receiver object is given:
// napi_make_callback takes only an object as `this`, so the callback is
// called through the environment's own Function.prototype.call, taken when
// the module was initialised, with the callback as that call's `this`. Going
// through the global one at the time instead would let user code that
// replaces it see, and swallow, every callback; a helper compiled from source
// would fail where code generation is disallowed. What the callback throws is
// reported as uncaught.
void callInContext(napi_env env, const CallContext& call, napi_ref callback, size_t argc,
                   const napi_value* args, napi_value receiver = nullptr) {
  if (argc < 1 || argc > 2) return;
  if (call.context() == nullptr) {  // already in the call's context (openForCompletion)
    callPlain(env, callback, argc, args, receiver);
    return;
  }
  napi_value function = nullptr;
  if (napi_get_reference_value(env, callback, &function) != napi_ok || function == nullptr) return;
  napi_value result = nullptr;  // some hosts write it unasked
  napi_status status;
  if (receiver != nullptr) {
    status = napi_make_callback(env, call.context(), receiver, function, argc, args, &result);
  } else {
    const EnvState* state = liveEnvState(env);
    napi_value callOf = state != nullptr ? state->functionCall(env) : nullptr;
    if (callOf == nullptr) return;
    napi_value passed[3] = {nullptr, args[0], argc > 1 ? args[1] : nullptr};
    if (napi_get_undefined(env, &passed[0]) != napi_ok) return;
    status = napi_make_callback(env, call.context(), function, callOf, argc + 1, passed, &result);
  }
  if (status != napi_ok) reportUncaught(env);
}

// Runs `body(env)` as one callback in the async context of a call, so that
// the callbacks it makes with callPlain run in that context too and share
// its one switch. Where the environment has no runner left (it is ending),
// the body runs as it is, and Node-API refuses its calls into JavaScript.
template <typename Body>
void runInContext(napi_env env, const CallContext& call, Body& body) {
  EnvState* state = liveEnvState(env);
  napi_value runner = state != nullptr ? state->contextRunner(env) : nullptr;
  if (runner == nullptr) {
    body(env);
    return;
  }
  EnvState::InContextWork work{
      [](napi_env inner, void* data) { (*static_cast<Body*>(data))(inner); }, &body};
  EnvState::InContextWork* before = state->setWork(&work);
  napi_value result = nullptr;
  const napi_status status =
      napi_make_callback(env, call.context(), runner, runner, 0, nullptr, &result);
  state->setWork(before);
  if (status != napi_ok) reportUncaught(env);
}

// A handle scope around the callbacks of one delivery. Not node-addon-api's
// HandleScope: that one throws when the scope cannot be opened, and nothing
// may be thrown out of a completion or wake-up; this one reports it, and the
// delivery is skipped as before.
class DeliveryScope {
 public:
  // Opened is what the status says: a host may give a null scope (Deno does).
  explicit DeliveryScope(napi_env env)
      : env_(env), opened_(napi_open_handle_scope(env, &scope_) == napi_ok) {}
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;
  ~DeliveryScope() {
    if (opened_) napi_close_handle_scope(env_, scope_);
  }
  explicit operator bool() const { return opened_; }

 private:
  napi_env env_;
  napi_handle_scope scope_ = nullptr;
  bool opened_;
};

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
