// Node-API steps that may find nothing, for code that reads what a host
// hands it: a property that may be missing, a value that may not be a
// function. The host probe (host_probe.h) and process calls'
// setImmediate (process_worker.h) use them.
//
// Threads: the JavaScript thread of the environment they are given.
#pragma once

#include <napi.h>

#include <cstddef>

namespace {

// A property of an object that may be missing (null then), and a call of a
// value that may not be a function: null unless it is one and returns.
napi_value namedProperty(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  if (object == nullptr || napi_get_named_property(env, object, name, &value) != napi_ok)
    return nullptr;
  return value;
}

napi_value callIfFunction(napi_env env, napi_value self, napi_value function, size_t argc,
                          const napi_value* args) {
  napi_valuetype type = napi_undefined;
  napi_value result = nullptr;
  if (function == nullptr || napi_typeof(env, function, &type) != napi_ok ||
      type != napi_function ||
      napi_call_function(env, self, function, argc, args, &result) != napi_ok) {
    return nullptr;
  }
  return result;
}

}  // namespace
