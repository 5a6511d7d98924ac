// A text function called on the JavaScript thread: callCoreSync's body once
// the export is resolved, shared with a bound export's sync form.
//
// Threads: the JavaScript thread only; the core function runs on it.
#pragma once

#include <napi.h>

#include <cstring>

#include "core_contract.h"
#include "core_guard.h"
#include "error_codes.h"
#include "js_error.h"
#include "js_text.h"

namespace {

// Calls `func` with the argument made from `argument` and returns its result
// as a string; throws the call's failure as an Error whose exportName is
// exportName(), which is asked only then. The caller holds the core across
// the call: its environment's EnvState does, and only this thread can make it
// let go. What the core throws is thrown on as an Error with the same text
// that the other calls give their callbacks.
template <typename ExportName>
napi_value syncTextCall(napi_env env, CoreTextFunc func, napi_value argument,
                        ExportName exportName) {
  ArgumentBlock block = readArgumentBlock(env, argument);
  if (!block) throwFailure(env, failure::kNoMemory, exportName());
  const char* result = nullptr;
  FailureText failure;
  runGuarded(failure, [&] { result = func(block.release()); });
  if (failure.text() == nullptr && result == nullptr) failure.set(failure::kNullResult);
  napi_value text = nullptr;
  if (failure.text() == nullptr &&
      textOrFailure(env, "result", result, std::strlen(result), &text, failure)) {
    return text;
  }
  throwCoded(env, failure.code(), failure.text(), exportName());
}

}  // namespace
