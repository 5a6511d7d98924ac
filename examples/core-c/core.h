/*
 * The exports of the example C core (core.c), in the form the vesksdk
 * package's type generator reads, as it reads the header Go writes:
 *
 *   npx vesksdk-types core.h --out core.d.ts
 */
#ifndef VESK_EXAMPLE_CORE_H
#define VESK_EXAMPLE_CORE_H

#ifdef _WIN32
#define CORE_EXPORT __declspec(dllexport)
#else
#define CORE_EXPORT __attribute__((visibility("default")))
#endif

typedef void (*ProgressSink)(void* ctx, const char* text);

#ifdef __cplusplus
extern "C" {
#endif

/* A text function: its result text for the argument text. */
CORE_EXPORT char* greet(char* arg);

/* A process function: reports progress texts through sink, then returns. */
CORE_EXPORT char* count(char* arg, ProgressSink sink, void* ctx);

#ifdef __cplusplus
}
#endif

#endif
