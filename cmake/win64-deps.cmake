# The libraries built for the Windows target (VESK_WIN64_DEPS, the prefixes
# of scripts/win64/deps.sh), for find_package and pkg-config; read by the
# toolchain files (mingw-w64.cmake, aarch64-windows.cmake) after they have set
# CMAKE_FIND_ROOT_PATH and VESK_TARGET_PC_DIRS (the toolchain's own .pc folders).
if(VESK_WIN64_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VESK_WIN64_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${VESK_WIN64_DEPS})
  # FindOpenSSL looks here first.
  set(OPENSSL_ROOT_DIR ${VESK_WIN64_DEPS})
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
# pkg-config must see only libraries built for this target, never the
# machine's own .pc files.
set(_vesk_pc_dirs ${VESK_TARGET_PC_DIRS})
foreach(_vesk_dep IN LISTS VESK_WIN64_DEPS)
  list(APPEND _vesk_pc_dirs ${_vesk_dep}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" _vesk_pc_dirs "${_vesk_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_vesk_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
