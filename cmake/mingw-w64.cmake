# Cross-build for 64-bit Windows with Debian's mingw-w64 (packages
# g++-mingw-w64-x86-64-posix and mingw-w64-tools).
#
#   cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DVESK_WIN64_DEPS=/var/cache/vesk-win64/deps-...
#
# VESK_WIN64_DEPS is a prefix with libcrypto, jsoncpp and GoogleTest built for
# this target (scripts/win64/deps.sh makes it).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VESK_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix compilers: the win32-thread ones have no std::mutex or
# std::thread, which node-addon-api and the plugin need.
set(CMAKE_C_COMPILER ${VESK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VESK_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${VESK_MINGW_TRIPLE}-dlltool CACHE FILEPATH "dlltool for import libraries")

# Link the GCC runtime, libstdc++ and winpthread statically, so the DLLs and
# test programs import nothing but Windows system DLLs and can be copied
# anywhere on their own.
set(VESK_MINGW_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
# Stack canaries in everything built for Windows, the libraries the plugin
# links in included: GCC and clang link libssp's __stack_chk_fail (static,
# with -static) for the flag.
set(VESK_MINGW_STACK_PROTECTOR "-fstack-protector-strong")
set(CMAKE_C_FLAGS_INIT "${VESK_MINGW_STACK_PROTECTOR}")
set(CMAKE_CXX_FLAGS_INIT "${VESK_MINGW_STACK_PROTECTOR}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${VESK_MINGW_STATIC_RUNTIME} ${VESK_MINGW_STACK_PROTECTOR}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${VESK_MINGW_STATIC_RUNTIME} ${VESK_MINGW_STACK_PROTECTOR}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${VESK_MINGW_STATIC_RUNTIME} ${VESK_MINGW_STACK_PROTECTOR}")

# try_compile projects see these too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_WIN64_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${VESK_MINGW_TRIPLE})
set(VESK_TARGET_PC_DIRS /usr/${VESK_MINGW_TRIPLE}/lib/pkgconfig)
include(${CMAKE_CURRENT_LIST_DIR}/win64-deps.cmake)

# Test programs run under wine; ctest and gtest_discover_tests use this.
find_program(VESK_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(VESK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VESK_WINE})
endif()

# Windows-only target settings (addon suffix, delay-loaded Node-API import
# library) live in win64.cmake, read right after project().
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/win64.cmake)
