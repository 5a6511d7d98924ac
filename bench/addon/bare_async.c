/*
 * The floor for asynchronous calls: the plainest Node-API addon that runs a
 * core text function on the worker pool, one napi_async_work per call and no
 * checks, and hands the result to the callback from the work's completion.
 *
 *   load(path)                        dlopen the core
 *   callCoreAsync(name, arg, cb)      like the addon's; cb(null, result)
 */
#include <dlfcn.h>
#include <node_api.h>
#include <stdlib.h>
#include <string.h>

typedef char *(*TextFunc)(char *arg);

struct Call {
  TextFunc func;
  char *arg;
  char *result;
  napi_async_work work;
  napi_ref callback;
};

static void *core;
/* The last name resolved: the addon caches its names too. */
static char lastName[256];
static TextFunc lastFunc;

#define CHECK(env, call)                                             \
  do {                                                               \
    if ((call) != napi_ok) {                                         \
      napi_throw_error((env), NULL, "bare addon: " #call " failed"); \
      return NULL;                                                   \
    }                                                                \
  } while (0)

static void execute(napi_env env, void *data) {
  (void)env;
  struct Call *call = data;
  /* Copied here: the core's text is valid only until its next call on this thread. */
  call->result = strdup(call->func(call->arg));
}

static void complete(napi_env env, napi_status status, void *data) {
  (void)status;
  struct Call *call = data;
  napi_value callback, args[2], undefined;
  napi_get_reference_value(env, call->callback, &callback);
  napi_get_null(env, &args[0]);
  napi_get_undefined(env, &undefined);
  napi_create_string_utf8(env, call->result, NAPI_AUTO_LENGTH, &args[1]);
  napi_call_function(env, undefined, callback, 2, args, NULL);
  napi_delete_reference(env, call->callback);
  napi_delete_async_work(env, call->work);
  free(call->result);
  free(call);
}

static napi_value load(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  char path[4096];
  CHECK(env, napi_get_cb_info(env, info, &argc, argv, NULL, NULL));
  CHECK(env, napi_get_value_string_utf8(env, argv[0], path, sizeof path, NULL));
  if (core == NULL) core = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (core == NULL) napi_throw_error(env, NULL, dlerror());
  return NULL;
}

static napi_value callCoreAsync(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3], resourceName;
  char name[256];
  size_t argLength;
  CHECK(env, napi_get_cb_info(env, info, &argc, argv, NULL, NULL));
  CHECK(env, napi_get_value_string_utf8(env, argv[0], name, sizeof name, NULL));
  if (lastFunc == NULL || strcmp(name, lastName) != 0) {
    lastFunc = (TextFunc)dlsym(core, name);
    strcpy(lastName, name);
  }
  CHECK(env, napi_get_value_string_utf8(env, argv[1], NULL, 0, &argLength));
  struct Call *call = malloc(sizeof *call);
  call->func = lastFunc;
  call->arg = malloc(argLength + 1);
  CHECK(env, napi_get_value_string_utf8(env, argv[1], call->arg, argLength + 1, NULL));
  CHECK(env, napi_create_reference(env, argv[2], 1, &call->callback));
  CHECK(env, napi_create_string_utf8(env, "bare", NAPI_AUTO_LENGTH, &resourceName));
  CHECK(env, napi_create_async_work(env, NULL, resourceName, execute, complete, call, &call->work));
  CHECK(env, napi_queue_async_work(env, call->work));
  return NULL;
}

NAPI_MODULE_INIT() {
  napi_value fn;
  if (napi_create_function(env, "load", NAPI_AUTO_LENGTH, load, NULL, &fn) != napi_ok ||
      napi_set_named_property(env, exports, "load", fn) != napi_ok ||
      napi_create_function(env, "callCoreAsync", NAPI_AUTO_LENGTH, callCoreAsync, NULL, &fn) != napi_ok ||
      napi_set_named_property(env, exports, "callCoreAsync", fn) != napi_ok) {
    return NULL;
  }
  return exports;
}
