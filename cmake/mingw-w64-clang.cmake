# The mingw-w64 cross build with clang and lld instead of GCC and ld, for the
# plugin's release: the same mingw-w64 runtime, libstdc++, libgcc and
# winpthread (Debian's -posix GCC) and the same static libraries, but lld can
# write a PDB next to the DLL and a CodeView entry into its debug directory,
# which WinDbg and Visual Studio read. Everything else as in mingw-w64.cmake.
#
# VESK_TOOLCHAIN_ROOT (optional): a folder that holds the whole toolchain,
# laid out as under /usr: llvm/ (LLVM 14's own folder, with clang and lld),
# x86_64-w64-mingw32/ (the mingw-w64 headers and libraries) and
# lib/gcc/x86_64-w64-mingw32/<version>/ (libstdc++, libgcc). The compilers
# then take it as their sysroot, so that every path they and lld write into
# the debug information lies inside it (the release mounts it in its build
# folder).
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_TOOLCHAIN_ROOT)
if(VESK_TOOLCHAIN_ROOT)
  set(CMAKE_C_COMPILER ${VESK_TOOLCHAIN_ROOT}/llvm/bin/clang)
  set(CMAKE_CXX_COMPILER ${VESK_TOOLCHAIN_ROOT}/llvm/bin/clang++)
  set(CMAKE_SYSROOT ${VESK_TOOLCHAIN_ROOT})
  # The system libraries (ws2_32 and the others libcrypto needs) from there too.
  list(REMOVE_ITEM CMAKE_FIND_ROOT_PATH /usr/${VESK_MINGW_TRIPLE})
  list(PREPEND CMAKE_FIND_ROOT_PATH ${VESK_TOOLCHAIN_ROOT}/${VESK_MINGW_TRIPLE})
else()
  set(CMAKE_C_COMPILER clang-14)
  set(CMAKE_CXX_COMPILER clang++-14)
endif()
set(CMAKE_C_COMPILER_TARGET ${VESK_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${VESK_MINGW_TRIPLE})

# clang 14 does not find Debian's GCC folder for this target (gcc/<triple>/12-posix):
# its C++ headers and libraries are named here, from the GCC that owns them.
if(VESK_TOOLCHAIN_ROOT)
  file(GLOB _vesk_gcc_dirs LIST_DIRECTORIES true
       ${VESK_TOOLCHAIN_ROOT}/lib/gcc/${VESK_MINGW_TRIPLE}/*-posix)
  list(GET _vesk_gcc_dirs 0 VESK_MINGW_GCC_DIR)
else()
  execute_process(COMMAND ${VESK_MINGW_TRIPLE}-g++-posix -print-file-name=libstdc++.a
                  OUTPUT_VARIABLE _vesk_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(VESK_MINGW_GCC_DIR ${_vesk_libstdcxx} DIRECTORY)
endif()
if(NOT EXISTS ${VESK_MINGW_GCC_DIR}/include/c++)
  message(FATAL_ERROR "no libstdc++ headers for ${VESK_MINGW_TRIPLE} in ${VESK_MINGW_GCC_DIR}")
endif()
set(_vesk_cxx_include ${VESK_MINGW_GCC_DIR}/include/c++)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
    ${_vesk_cxx_include} ${_vesk_cxx_include}/${VESK_MINGW_TRIPLE} ${_vesk_cxx_include}/backward)
# GCC's posix specs add winpthread, which libstdc++'s threads need; clang does
# not. lld takes archives wherever they stand on its command line.
set(_vesk_lld "-fuse-ld=lld -L${VESK_MINGW_GCC_DIR} -lpthread")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " ${_vesk_lld}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " ${_vesk_lld}")
string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " ${_vesk_lld}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_MINGW_GCC_DIR)
