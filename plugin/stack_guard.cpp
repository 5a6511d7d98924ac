// A random stack canary for toolchains whose runtime leaves it fixed: zig's
// libssp for Windows on arm64 starts __stack_chk_guard at a constant (a
// terminator value), which an overrun that writes it back unchanged passes.
// This sets it from the system's random source while the DLL's constructors
// run, before any plugin code, as GCC's libssp does on x64.
//
// Threads: runs once, in the thread that loads the DLL, under the loader's
// lock; nothing else writes the guard.
#if defined(_WIN32) && defined(__aarch64__)
#include <cstdint>

#include "platform.h"

#include <wincrypt.h>

extern "C" uintptr_t __stack_chk_guard;

namespace {

// No canary of its own: the guard changes while it runs. Only frames without
// one are live below it (the C runtime's start-up and constructor loop).
__attribute__((constructor(101), no_stack_protector)) void seedStackGuard() {
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL,
                            CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
    return;  // the fixed guard stays: weaker, but every check still holds
  }
  uintptr_t seed = 0;
  if (CryptGenRandom(provider, sizeof seed, reinterpret_cast<BYTE*>(&seed)) && seed != 0) {
    __stack_chk_guard = seed;
  }
  CryptReleaseContext(provider, 0);
}

}  // namespace

#endif
