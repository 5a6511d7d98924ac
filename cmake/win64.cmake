# Windows specifics of the vesk build. The mingw-w64 toolchain file has CMake
# read this right after project(); the work itself is deferred to the end of
# the top-level CMakeLists.txt, when the targets exist. Other projects built
# with the same toolchain file (the dependencies) are left alone.
if(NOT PROJECT_NAME STREQUAL "vesk" OR DEFINED VESK_WIN64_INCLUDED)
  return()
endif()
set(VESK_WIN64_INCLUDED TRUE)

# The machine names of the import-library tools and of the Microsoft-ABI
# host (tests/header_hosts): x64, unless the toolchain file named its own.
if(NOT VESK_DLLTOOL_MACHINE)
  set(VESK_DLLTOOL_MACHINE i386:x86-64)
  set(VESK_MSVC_TARGET x86_64-pc-windows-msvc)
endif()

# Windows names: core_c.dll and veskplugin.dll, not mingw's libcore_c.dll.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")

# Node-API lives in whatever executable hosts Node.js. The addon imports it
# from "node.exe" through a delay-load import library, so that nothing is bound
# at load time and the addon's hook can map that name to the main program.
function(vesk_win64_node_api_import_lib out_var)
  set(def ${NODE_API_HEADERS_DIR}/../def/node_api.def)
  set(lib ${CMAKE_BINARY_DIR}/node-api/libnode_api_delay.a)
  if(NOT EXISTS ${def})
    message(FATAL_ERROR "node-api-headers has no ${def}: run `npm ci` first")
  endif()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/node-api)
  # -D: the import name the hook looks for; -y: delay-load import library.
  # Where the linker delay-loads (arm64, lld) it takes a plain one.
  if(VESK_DELAYLOAD_BY_LINKER)
    set(kind -m ${VESK_DLLTOOL_MACHINE} -l)
  else()
    set(kind -y)
  endif()
  add_custom_command(
    OUTPUT ${lib}
    COMMAND ${CMAKE_DLLTOOL} -d ${def} -D node.exe ${kind} libnode_api_delay.a
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/node-api
    DEPENDS ${def}
    COMMENT "Delay-load import library for node.exe's Node-API"
    VERBATIM)
  add_custom_target(node_api_delay_lib DEPENDS ${lib})
  set(${out_var} ${lib} PARENT_SCOPE)
endfunction()

# vesk_win64_delay_load_node_api(<target>): Node-API from "node.exe" through
# the delay-load import library, bound at the first call only.
function(vesk_win64_delay_load_node_api target)
  add_dependencies(${target} node_api_delay_lib)
  set(lib ${CMAKE_BINARY_DIR}/node-api/libnode_api_delay.a)
  if(VESK_DELAYLOAD_BY_LINKER)
    # The delay-load helper (__delayLoadHelper2) is in the mingw runtime.
    target_link_libraries(${target} PRIVATE ${lib})
    target_link_options(${target} PRIVATE -Wl,-delayload=node.exe)
  else()
    # The delay-load helper (__delayLoadHelper2) comes from libdelayimp.
    target_link_libraries(${target} PRIVATE ${lib} delayimp)
  endif()
endfunction()

function(vesk_win64_addon)
  vesk_win64_node_api_import_lib(node_api_lib)
  vesk_win64_delay_load_node_api(vesksdk)
  # The addon registers itself when loaded and exports nothing. Without a
  # dllexport in the code, ld would export every global symbol instead.
  target_link_options(vesksdk PRIVATE -Wl,--exclude-all-symbols)
endfunction()

# The libuv probe calls Node-API only through what it finds in the main
# program at run time. node-addon-api's classes, which pool_queue.h's includes
# declare, still leave references to Node-API in their vtables, and a DLL must
# resolve those when it is linked: the addon's delay-load import library does,
# and is never bound, as nothing calls through it.
function(vesk_win64_libuv_probe)
  vesk_win64_delay_load_node_api(libuv_probe)
endfunction()

function(vesk_win64_plugin_host)
  # The stand-in host loads the plugin with LoadLibraryW here, not dlopen.
  target_sources(vesk_plugin_host PRIVATE ${CMAKE_SOURCE_DIR}/host/plugin_library_win32.cpp)
endfunction()

function(vesk_win64_finish)
  if(TARGET vesksdk)
    vesk_win64_addon()
  endif()
  if(TARGET libuv_probe)
    vesk_win64_libuv_probe()
  endif()
  if(TARGET vesk_plugin_host)
    vesk_win64_plugin_host()
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vesk_win64_finish)
