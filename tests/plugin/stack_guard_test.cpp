// The stack canary of a toolchain whose runtime leaves it fixed
// (plugin/stack_guard.cpp, built into this program as into the DLL): drawn
// at load, so no longer the runtime's constant.
//
// Threads: the test's own only.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

extern "C" uintptr_t __stack_chk_guard;

namespace {

// zig's libssp: zero bytes, then '\n' and 0xff in the two highest.
uintptr_t fixedGuard() {
  unsigned char bytes[sizeof(uintptr_t)] = {};
  bytes[sizeof bytes - 1] = 0xff;
  bytes[sizeof bytes - 2] = '\n';
  uintptr_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

TEST(StackGuard, IsDrawnAtLoadNotTheRuntimeConstant) {
  EXPECT_NE(__stack_chk_guard, fixedGuard());
  EXPECT_NE(__stack_chk_guard, 0u);
}

}  // namespace
