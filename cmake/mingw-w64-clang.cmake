# The mingw-w64 cross build with clang and lld instead of GCC and ld, for the
# plugin's release: the same mingw-w64 runtime, libstdc++, libgcc and
# winpthread (Debian's -posix GCC) and the same static libraries, but lld can
# write a PDB next to the DLL and a CodeView entry into its debug directory,
# which WinDbg and Visual Studio read. Everything else as in mingw-w64.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${VESK_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${VESK_MINGW_TRIPLE})

# clang 14 does not find Debian's GCC folder for this target (gcc/<triple>/12-posix):
# its C++ headers and libraries are named here, from the GCC that owns them.
execute_process(COMMAND ${VESK_MINGW_TRIPLE}-g++-posix -print-file-name=libstdc++.a
                OUTPUT_VARIABLE _vesk_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(VESK_MINGW_GCC_DIR ${_vesk_libstdcxx} DIRECTORY)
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
