/*
 * The baselines of the benchmark: the plainest Node-API addon that runs core
 * functions on the worker pool, with no checks.
 *
 *   load(path)                                     dlopen the core
 *   callCoreProcess(name, arg, onProgress, onDone) like the addon's: each text
 *                    through a thread-safe function, one malloc and one
 *                    non-blocking call per text
 *   callCoreAsync(name, arg, cb)                   the plain Node-API form
 *                    (the addon queues with libuv itself in Node.js): one
 *                    napi_async_work per call, cb(null, result) from its
 *                    completion
 *   callCoreAsyncInContext(name, arg, cb)          the same, with an async
 *                    context of its own per call (napi_async_init,
 *                    napi_make_callback)
 */
#include <dlfcn.h>
#include <node_api.h>
#include <stdlib.h>
#include <string.h>

typedef void (*ProgressSink)(void* ctx, const char* text);
typedef char* (*ProcessFunc)(char* arg, ProgressSink sink, void* ctx);
typedef char* (*TextFunc)(char* arg);

struct Call {
  ProcessFunc func;
  char* arg;
  napi_threadsafe_function tsfn;
  napi_async_work work;
  napi_ref onDone;
};

static void* core;

#define CHECK(env, call)                                             \
  do {                                                               \
    if ((call) != napi_ok) {                                         \
      napi_throw_error((env), NULL, "bare addon: " #call " failed"); \
      return NULL;                                                   \
    }                                                                \
  } while (0)

static void sink(void* ctx, const char* text) {
  struct Call* call = ctx;
  size_t size = strlen(text) + 1;
  char* copy = malloc(size);
  if (copy == NULL) return;
  memcpy(copy, text, size);
  if (napi_call_threadsafe_function(call->tsfn, copy, napi_tsfn_nonblocking) != napi_ok) free(copy);
}

static void callJs(napi_env env, napi_value fn, void* context, void* data) {
  (void)context;
  if (env != NULL && fn != NULL) {
    napi_value args[2], undefined;
    napi_get_null(env, &args[0]);
    napi_get_undefined(env, &undefined);
    if (napi_create_string_utf8(env, data, NAPI_AUTO_LENGTH, &args[1]) == napi_ok) {
      napi_call_function(env, undefined, fn, 2, args, NULL);
    }
  }
  free(data);
}

static void execute(napi_env env, void* data) {
  (void)env;
  struct Call* call = data;
  call->func(call->arg, sink, call);
}

static void complete(napi_env env, napi_status status, void* data) {
  (void)env;
  (void)status;
  struct Call* call = data;
  napi_release_threadsafe_function(call->tsfn, napi_tsfn_release);
}

static void finalize(napi_env env, void* data, void* hint) {
  (void)hint;
  struct Call* call = data;
  napi_value done, args[2], undefined;
  if (napi_get_reference_value(env, call->onDone, &done) == napi_ok && done != NULL) {
    napi_get_null(env, &args[0]);
    napi_get_undefined(env, &undefined);
    napi_create_string_utf8(env, "ok", NAPI_AUTO_LENGTH, &args[1]);
    napi_call_function(env, undefined, done, 2, args, NULL);
  }
  napi_delete_reference(env, call->onDone);
  napi_delete_async_work(env, call->work);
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

/* A malloc'd UTF-8 copy of a JavaScript string, or NULL. */
static char* copyOf(napi_env env, napi_value value) {
  size_t length;
  if (napi_get_value_string_utf8(env, value, NULL, 0, &length) != napi_ok) return NULL;
  char* copy = malloc(length + 1);
  if (copy != NULL && napi_get_value_string_utf8(env, value, copy, length + 1, NULL) != napi_ok) {
    free(copy);
    copy = NULL;
  }
  return copy;
}

static napi_value callCoreProcess(napi_env env, napi_callback_info info) {
  size_t argc = 4;
  napi_value argv[4], resource;
  char name[256];
  CHECK(env, napi_get_cb_info(env, info, &argc, argv, NULL, NULL));
  CHECK(env, napi_get_value_string_utf8(env, argv[0], name, sizeof name, NULL));
  struct Call* call = calloc(1, sizeof *call);
  call->func = (ProcessFunc)dlsym(core, name);
  call->arg = copyOf(env, argv[1]);
  if (call->arg == NULL) CHECK(env, napi_generic_failure);
  CHECK(env, napi_create_string_utf8(env, "bare", NAPI_AUTO_LENGTH, &resource));
  CHECK(env, napi_create_reference(env, argv[3], 1, &call->onDone));
  CHECK(env, napi_create_threadsafe_function(env, argv[2], NULL, resource, 0, 1, call, finalize,
                                             NULL, callJs, &call->tsfn));
  CHECK(env, napi_create_async_work(env, NULL, resource, execute, complete, call, &call->work));
  CHECK(env, napi_queue_async_work(env, call->work));
  return NULL;
}

/* ---- asynchronous calls ---- */

struct AsyncCall {
  TextFunc func;
  char* arg;
  char* result;
  napi_async_work work;
  napi_ref callback;
  napi_async_context context; /* callCoreAsyncInContext only */
};

/* The last name resolved: the addon caches its names too. */
static char lastName[256];
static TextFunc lastFunc;

static void executeAsync(napi_env env, void* data) {
  (void)env;
  struct AsyncCall* call = data;
  /* Copied here: the core's text is valid only until its next call on this thread. */
  call->result = strdup(call->func(call->arg));
}

/* Without a context of its own, cb runs in the completion's, with `this`
 * undefined. With one (callCoreAsyncInContext), through napi_make_callback:
 * what keeps AsyncLocalStorage's store where it rides on context frames
 * (Node.js 24 and later), which a work item's completion leaves out; `this`
 * is then the global object. */
static void completeAsync(napi_env env, napi_status status, void* data) {
  (void)status;
  struct AsyncCall* call = data;
  napi_value callback, args[2], self;
  napi_get_reference_value(env, call->callback, &callback);
  napi_get_null(env, &args[0]);
  napi_create_string_utf8(env, call->result, NAPI_AUTO_LENGTH, &args[1]);
  if (call->context == NULL) {
    napi_get_undefined(env, &self);
    napi_call_function(env, self, callback, 2, args, NULL);
  } else {
    napi_get_global(env, &self);
    napi_make_callback(env, call->context, self, callback, 2, args, NULL);
    napi_async_destroy(env, call->context);
  }
  napi_delete_reference(env, call->callback);
  napi_delete_async_work(env, call->work);
  free(call->result);
  free(call);
}

static napi_value queueAsync(napi_env env, napi_callback_info info, int inContext) {
  size_t argc = 3;
  napi_value argv[3], resourceName;
  char name[256];
  CHECK(env, napi_get_cb_info(env, info, &argc, argv, NULL, NULL));
  CHECK(env, napi_get_value_string_utf8(env, argv[0], name, sizeof name, NULL));
  if (lastFunc == NULL || strcmp(name, lastName) != 0) {
    lastFunc = (TextFunc)dlsym(core, name);
    strcpy(lastName, name);
  }
  struct AsyncCall* call = malloc(sizeof *call);
  call->func = lastFunc;
  call->arg = copyOf(env, argv[1]);
  if (call->arg == NULL) CHECK(env, napi_generic_failure);
  CHECK(env, napi_create_reference(env, argv[2], 1, &call->callback));
  CHECK(env, napi_create_string_utf8(env, "bare", NAPI_AUTO_LENGTH, &resourceName));
  napi_value resource = NULL;
  call->context = NULL;
  if (inContext) {
    CHECK(env, napi_create_object(env, &resource));
    CHECK(env, napi_async_init(env, resource, resourceName, &call->context));
  }
  CHECK(env, napi_create_async_work(env, resource, resourceName, executeAsync, completeAsync, call,
                                    &call->work));
  CHECK(env, napi_queue_async_work(env, call->work));
  return NULL;
}

static napi_value callCoreAsync(napi_env env, napi_callback_info info) {
  return queueAsync(env, info, 0);
}

static napi_value callCoreAsyncInContext(napi_env env, napi_callback_info info) {
  return queueAsync(env, info, 1);
}

static napi_value exportFunction(napi_env env, napi_value exports, const char* name,
                                 napi_callback cb) {
  napi_value fn;
  if (napi_create_function(env, name, NAPI_AUTO_LENGTH, cb, NULL, &fn) != napi_ok ||
      napi_set_named_property(env, exports, name, fn) != napi_ok) {
    return NULL;
  }
  return exports;
}

NAPI_MODULE_INIT() {
  if (exportFunction(env, exports, "load", load) == NULL ||
      exportFunction(env, exports, "callCoreProcess", callCoreProcess) == NULL ||
      exportFunction(env, exports, "callCoreAsync", callCoreAsync) == NULL ||
      exportFunction(env, exports, "callCoreAsyncInContext", callCoreAsyncInContext) == NULL) {
    return NULL;
  }
  return exports;
}
