// Calls into the host's own code (its log sink, its output allocator) behind a
// barrier that no exception of the host's passes: the plugin calls them from
// frames that must not unwind (the frame hooks, code holding its locks), and
// the host may be written in C++ with any compiler.
//
// Threads: any; keeps no state.
#pragma once

// The part of a host call that runs behind the barrier. It must own nothing
// that needs a destructor: on Windows an exception of the Microsoft C++
// runtime passes GNU-built frames without running their clean-ups, so the
// barrier sits directly around the host's function.
using HostCallBody = void (*)(void* context);

// Runs body(context). True when it returned; false when an exception left it
// (from a host built with this library's compiler, or on 64-bit Windows a C++
// exception of the Microsoft runtime, whose object is destroyed here). Other
// structured exceptions (access violations and the like) are not stopped:
// they are the host's crash, not an error to recover from.
bool callHost(HostCallBody body, void* context) noexcept;
