/*
 * Core library for the addon benchmark: the exports that both the addon and
 * its peers (koffi, a bare thread-safe-function addon) call.
 *
 *   bench_echo(arg)        returns its argument; for a caller that keeps
 *                          ownership of the argument (koffi)
 *   bench_echo_owned(arg)  the same for a caller that hands the argument block
 *                          over (the addon): the block is freed on this
 *                          thread's next call, once the caller has read it
 *   bench_burst(arg, sink, ctx)
 *                          arg "T,N": T threads started together, each posts N
 *                          texts of 32 bytes "tt:iiiiiiiiii:xxx..." and times
 *                          every sink call on a monotonic clock
 *   bench_sink_stats(arg)  "calls worst_ns p999_ns p99_ns" of the last burst
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define BENCH_EXPORT __attribute__((visibility("default")))

typedef void (*ProgressSink)(void* ctx, const char* text);

BENCH_EXPORT char* bench_echo(char* arg) { return arg; }

BENCH_EXPORT char* bench_echo_owned(char* arg) {
  static __thread char* previous;
  free(previous);
  previous = arg;
  return arg;
}

enum { TEXT_BYTES = 32, MAX_THREADS = 16 };

struct Poster {
  ProgressSink sink;
  void* ctx;
  pthread_barrier_t* start;
  int id;
  long count;
  long* times;
};

static long* lastTimes;
static long lastCount;

static long nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

static void* post(void* p) {
  struct Poster* t = p;
  char text[TEXT_BYTES + 1];
  memset(text, 'x', TEXT_BYTES);
  text[TEXT_BYTES] = '\0';
  pthread_barrier_wait(t->start);
  for (long i = 0; i < t->count; ++i) {
    char head[24];
    int n = snprintf(head, sizeof head, "%02d:%010ld:", t->id, i);
    memcpy(text, head, (size_t)n);
    long before = nowNs();
    t->sink(t->ctx, text);
    t->times[i] = nowNs() - before;
  }
  return NULL;
}

BENCH_EXPORT char* bench_burst(char* arg, ProgressSink sink, void* ctx) {
  int threads = 0;
  long count = 0;
  if (sscanf(arg, "%d,%ld", &threads, &count) != 2 || threads < 1 || threads > MAX_THREADS ||
      count < 0) {
    return NULL;
  }
  long* times = malloc(sizeof(long) * (size_t)(threads * count + 1));
  if (times == NULL) return NULL;
  pthread_barrier_t start;
  pthread_barrier_init(&start, NULL, (unsigned)threads);
  struct Poster posters[MAX_THREADS];
  pthread_t ids[MAX_THREADS];
  for (int i = 0; i < threads; ++i) {
    posters[i] = (struct Poster){sink, ctx, &start, i, count, times + (long)i * count};
    pthread_create(&ids[i], NULL, post, &posters[i]);
  }
  for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
  pthread_barrier_destroy(&start);
  free(lastTimes);
  lastTimes = times;
  lastCount = threads * count;
  return "";
}

static int byValue(const void* a, const void* b) {
  long x = *(const long*)a, y = *(const long*)b;
  return (x > y) - (x < y);
}

static long at(double quantile) {
  long index = (long)(quantile * (double)(lastCount - 1));
  return lastTimes[index];
}

BENCH_EXPORT char* bench_sink_stats(char* arg) {
  (void)arg;
  static char out[96];
  if (lastCount == 0) return "0 0 0 0";
  qsort(lastTimes, (size_t)lastCount, sizeof(long), byValue);
  snprintf(out, sizeof out, "%ld %ld %ld %ld", lastCount, lastTimes[lastCount - 1], at(0.999),
           at(0.99));
  return out;
}
