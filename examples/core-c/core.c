/*
 * An example core library in C for the vesksdk addon, with the same two
 * functions as the Go example (examples/core-go).
 *
 *   Linux:   cc -shared -fPIC -O2 -pthread -o libcore.so core.c
 *   Windows: x86_64-w64-mingw32-gcc -shared -O2 -o core.dll core.c   (MinGW-w64)
 *
 * Memory: the argument block that a function receives was allocated by the
 * addon with malloc and now belongs to the core, which frees it. The result
 * text also belongs to the core: the addon reads it once, right after the
 * function returns and on the same thread, and never frees it. So this core
 * keeps one result per calling thread and frees it at that thread's next call.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The exports' declarations, which the type generator reads too. */
#include "core.h"

/* The result that this thread returned last: the addon has read it by the time the same thread
 * calls in again. */
static _Thread_local char* lastResult;

static char* keepResult(char* result) {
  free(lastResult);
  lastResult = result;
  return result;
}

/* Text function: char *greet(char *arg). Returns NULL (an Error in JavaScript) when memory runs
 * out. */
CORE_EXPORT char* greet(char* arg) {
  static const char before[] = "Hello, ", after[] = "!";
  char* out = malloc(strlen(before) + strlen(arg) + strlen(after) + 1);
  if (out != NULL) sprintf(out, "%s%s%s", before, arg, after);
  free(arg);
  return out == NULL ? NULL : keepResult(out);
}

struct Worker {
  pthread_t thread;
  int id;
  long steps;
  ProgressSink sink;
  void* ctx;
};

static void* reportSteps(void* data) {
  struct Worker* w = data;
  char text[64];
  for (long i = 1; i <= w->steps; ++i) {
    snprintf(text, sizeof text, "%d %ld/%ld", w->id, i, w->steps);
    w->sink(w->ctx, text); /* copied before it returns: the buffer is reused at once */
  }
  return NULL;
}

/*
 * Process function: char *count(char *arg, sink, ctx). Four threads each
 * report "<worker> <i>/<n>" for i = 1 .. n through the sink, which may be
 * called from any thread, but only until count returns: count joins them.
 * Its result is ignored, so it returns NULL.
 */
CORE_EXPORT char* count(char* arg, ProgressSink sink, void* ctx) {
  char* end;
  long steps = strtol(arg, &end, 10);
  int valid = *arg != '\0' && *end == '\0' && steps >= 0;
  free(arg);
  if (!valid) {
    /* The package's prefix of a failure text: runCoreProcess rejects with the rest. */
    sink(ctx, "vesksdk-error: count: the argument must be a number, 0 or more");
    return NULL;
  }
  enum { workers = 4 };
  struct Worker w[workers];
  int started = 0;
  for (; started < workers; ++started) {
    w[started] = (struct Worker){.id = started, .steps = steps, .sink = sink, .ctx = ctx};
    if (pthread_create(&w[started].thread, NULL, reportSteps, &w[started]) != 0) break;
  }
  for (int i = 0; i < started; ++i) pthread_join(w[i].thread, NULL);
  if (started < workers) sink(ctx, "vesksdk-error: count: could not start every worker thread");
  return NULL;
}
