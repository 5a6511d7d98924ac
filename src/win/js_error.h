// How a failed Node-API step reaches JavaScript. Two of the addon's error
// rules live here: a handler throws, so that its caller catches the error
// from that same call; a callback that the addon makes with no JavaScript
// caller below it hands what it threw to the fatal-exception path. (The third
// rule, nothing ever thrown into the core, is core_guard.h's.)
#pragma once

#include <napi.h>

#include <cstring>

#include "error_codes.h"

namespace {

// An Error (or TypeError) with a code; null when even that cannot be made.
// `exportName`, when given, becomes its `exportName` property.
napi_value codedError(napi_env env, const char* code, const char* message,
                      napi_value exportName = nullptr, bool typeError = false) {
  napi_value codeValue = nullptr;
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, code, NAPI_AUTO_LENGTH, &codeValue) != napi_ok ||
      napi_create_string_utf8(env, message, std::strlen(message), &text) != napi_ok) {
    return nullptr;
  }
  const napi_status made = typeError ? napi_create_type_error(env, codeValue, text, &error)
                                     : napi_create_error(env, codeValue, text, &error);
  if (made != napi_ok) return nullptr;
  if (exportName != nullptr) napi_set_named_property(env, error, "exportName", exportName);
  return error;
}

[[noreturn]] void throwCoded(napi_env env, const char* code, const char* message,
                             napi_value exportName = nullptr, bool typeError = false) {
  napi_value error = codedError(env, code, message, exportName, typeError);
  if (error == nullptr) throw Napi::Error::New(env);  // what refused it, uncoded
  throw Napi::Error(env, error);
}

// The synchronous form of a failure of the table (error_codes.h).
[[noreturn]] void throwFailure(napi_env env, const Failure& failure,
                               napi_value exportName = nullptr) {
  throwCoded(env, failure.code, failure.text, exportName);
}

// A failed Node-API step, thrown by the failure convention: an exception that
// is pending already goes on unchanged; a value that is not of the expected
// type becomes a TypeError with Node-API's own message. The status and its
// text are read first: every later Node-API call overwrites them.
[[noreturn]] void throwLastError(napi_env env) {
  const napi_extended_error_info* info = nullptr;
  napi_status status = napi_generic_failure;
  const char* message = nullptr;
  if (napi_get_last_error_info(env, &info) == napi_ok && info != nullptr) {
    status = info->error_code;
    message = info->error_message;
  }
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || pending) throw Napi::Error::New(env);
  const bool typeError = status == napi_object_expected || status == napi_string_expected ||
                         status == napi_number_expected || status == napi_boolean_expected;
  throwCoded(env, typeError ? code::kArgType : code::kNodeApi,
             message != nullptr ? message : kNodeApiFallback, nullptr, typeError);
}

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
