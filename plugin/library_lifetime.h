// Keeps the plugin library safe to unload on hosts that load and free it
// while the process goes on. Call before the first plugin object is made.
//
// Threads: any. On Windows the first call does the work, and calls that
// overlap it wait for it to end.
#pragma once

// Windows: from here on the library stays mapped for the rest of the process
// and its private libcrypto never runs an exit handler. Elsewhere a no-op.
// Safe to call from several threads and more than once.
void retainLibraryForProcess() noexcept;
