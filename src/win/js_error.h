// How a failed Node-API step reaches JavaScript. Two of the addon's error
// rules live here: a handler throws, so that its caller catches the error
// from that same call; a callback that the addon makes with no JavaScript
// caller below it hands what it threw to the fatal-exception path. (The third
// rule, nothing ever thrown into the core, is core_guard.h's.)
#pragma once

#include <napi.h>

namespace {

// A failed Node-API step, thrown by the failure convention: a value that is
// not a string becomes a TypeError with Node-API's own message.
[[noreturn]] void throwLastError(napi_env env) { throw Napi::Error::New(env); }

napi_ref referenceTo(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  if (napi_create_reference(env, value, 1, &ref) != napi_ok) throwLastError(env);
  return ref;
}

// Hands what a callback threw to Node's uncaught-exception handling: there is
// no JavaScript caller below to catch it, and every Node-API host reports a
// fatal exception the same way, which a plain throw from a completion is not.
// An environment that is ending has no exception pending and reports nothing.
void reportUncaught(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return;
  napi_value error = nullptr;
  if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_fatal_exception(env, error);
}

}  // namespace
