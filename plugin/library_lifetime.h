// Keeps the plugin library safe to unload on hosts that load and free it
// while the process goes on. Call before the first plugin object is made.
//
// Threads: any. On Windows the first call does the work, and calls that
// overlap it wait for it to end.
#pragma once

// Windows: the library is pinned when it is loaded (its DllMain), so it stays
// mapped for the rest of the process; this initialises its private libcrypto
// so that it never runs an exit handler. Elsewhere a no-op.
// Safe to call from several threads and more than once.
void retainLibraryForProcess() noexcept;
