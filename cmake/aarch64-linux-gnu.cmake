# Cross-build for 64-bit ARM Linux (glibc) with Debian's aarch64 cross
# toolchain (package g++-aarch64-linux-gnu), for the linux-arm64 prebuild:
#
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The same compiler version and flags as the x64 build; the cross glibc is the
# same release as this machine's, so the prebuild's glibc floor is checked the
# same way (scripts/prebuilds.sh).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VESK_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VESK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VESK_CROSS_TRIPLE}-g++)
# cgo's C compiler and target for the Go cores (go-c-shared.cmake).
set(VESK_GOARCH arm64)

# Libraries and headers of the target only; programs (go, node) of this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VESK_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must never hand this machine's x86-64 libraries to the build.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VESK_CROSS_TRIPLE}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under qemu-user with the cross toolchain's glibc.
find_program(VESK_QEMU_AARCH64 qemu-aarch64-static)
if(VESK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VESK_QEMU_AARCH64} -L /usr/${VESK_CROSS_TRIPLE})
endif()
