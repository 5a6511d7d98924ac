// What the plugin takes from the operating system beyond the C++ library: the
// Windows header, included the same way by every file that needs it, and the
// calling thread's identity. The public header needs none of this, so it
// stays out of include/veskplugin.h.
//
// Threads: any; keeps no state.
#pragma once

#include <cstdint>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

// The calling thread's identity: never 0, and no other live thread has it
// (an ended thread's may come back). Taken from the system each time rather
// than cached in thread-local storage, which would outlive the library on
// threads that the host keeps after it unloads the plugin.
inline uintptr_t currentThreadId() noexcept {
#ifdef _WIN32
  return static_cast<uintptr_t>(GetCurrentThreadId());
#else
  return static_cast<uintptr_t>(pthread_self());
#endif
}
