# Cross-build for Windows on arm64 with zig's clang, lld and mingw-w64 for
# aarch64-windows-gnu, through the mingw-style commands of
# scripts/win-arm64/toolchain/wrappers.sh (in $VESK_WARM_BIN, or on PATH):
#
#   cmake -S . -B build/win-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-windows.cmake \
#         -DVESK_WIN64_DEPS=/var/cache/vesk-win-arm64/...
#
# Debian has no aarch64 mingw-w64. The C++ runtime is zig's libc++ with
# libunwind, linked in statically as zig always does for this target, so the
# DLLs and programs import nothing but Windows system DLLs, as the x64 ones.
# Everything else (libraries of VESK_WIN64_DEPS, pkg-config, the Windows
# target settings of win64.cmake) as in mingw-w64.cmake.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)

set(VESK_MINGW_TRIPLE aarch64-w64-mingw32)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_WIN64_DEPS VESK_WARM_BIN)
if(DEFINED ENV{VESK_WARM_BIN})
  set(VESK_WARM_BIN $ENV{VESK_WARM_BIN})
elseif(NOT VESK_WARM_BIN)
  find_program(_vesk_warm_gcc ${VESK_MINGW_TRIPLE}-gcc NO_CACHE REQUIRED)
  get_filename_component(VESK_WARM_BIN ${_vesk_warm_gcc} DIRECTORY)
endif()
set(CMAKE_C_COMPILER ${VESK_WARM_BIN}/${VESK_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VESK_WARM_BIN}/${VESK_MINGW_TRIPLE}-g++)
set(CMAKE_AR ${VESK_WARM_BIN}/${VESK_MINGW_TRIPLE}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${VESK_WARM_BIN}/${VESK_MINGW_TRIPLE}-ranlib CACHE FILEPATH "ranlib")
set(CMAKE_RC_COMPILER ${VESK_WARM_BIN}/${VESK_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${VESK_WARM_BIN}/${VESK_MINGW_TRIPLE}-dlltool CACHE FILEPATH "dlltool for import libraries")
# The machine names of the import-library and Microsoft-ABI tools (win64.cmake,
# tests/header_hosts), and the way the addon delay-loads Node-API: lld takes
# -delayload with a plain import library (GNU dlltool's delay-load import
# libraries have no arm64 form).
set(VESK_DLLTOOL_MACHINE arm64)
set(VESK_MSVC_TARGET aarch64-pc-windows-msvc)
set(VESK_DELAYLOAD_BY_LINKER TRUE)
# cgo's target for the Go cores (go-c-shared.cmake).
set(VESK_GOARCH arm64)

# Stack canaries in everything built for Windows, as mingw-w64.cmake: zig's
# clang emits them for this target and its libssp brings __stack_chk_fail
# and __stack_chk_guard (libcrypto gets the flag through
# scripts/win64/deps.sh). That guard starts at a constant, so the plugin
# draws it at load (plugin/stack_guard.cpp).
set(VESK_MINGW_STACK_PROTECTOR "-fstack-protector-strong")
set(VESK_SEED_STACK_GUARD TRUE)
set(CMAKE_C_FLAGS_INIT "${VESK_MINGW_STACK_PROTECTOR}")
set(CMAKE_CXX_FLAGS_INIT "${VESK_MINGW_STACK_PROTECTOR}")
foreach(_vesk_kind EXE SHARED MODULE)
  set(CMAKE_${_vesk_kind}_LINKER_FLAGS_INIT "${VESK_MINGW_STACK_PROTECTOR}")
endforeach()

set(CMAKE_FIND_ROOT_PATH "")
set(VESK_TARGET_PC_DIRS "")
include(${CMAKE_CURRENT_LIST_DIR}/win64-deps.cmake)

# zig's mingw-w64 has no POSIX threads and no static parts of ws2_32: the C
# cores and the plugin take winpthreads, libcrypto takes libws2_32_parts
# (scripts/win64/deps.sh), linked in statically as the x64 build's GCC has
# them. -I: before zig's stand-in headers of winpthreads. lld takes a
# library wherever it stands on the line.
foreach(_vesk_dep IN LISTS VESK_WIN64_DEPS)
  if(EXISTS ${_vesk_dep}/include/pthread.h)
    string(APPEND CMAKE_C_FLAGS_INIT " -I${_vesk_dep}/include")
    string(APPEND CMAKE_CXX_FLAGS_INIT " -I${_vesk_dep}/include")
    foreach(_vesk_kind EXE SHARED MODULE)
      string(APPEND CMAKE_${_vesk_kind}_LINKER_FLAGS_INIT " -L${_vesk_dep}/lib -lpthread -lws2_32_parts")
    endforeach()
  endif()
endforeach()
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/win64.cmake)
