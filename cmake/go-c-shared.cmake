# vesk_add_go_c_shared(<target> <module folder> <output file>): builds the Go
# module in <module folder> with `go build -buildmode=c-shared` into <output
# file>, for the target platform (GOOS=windows, or the GOARCH that the
# toolchain file names in VESK_GOARCH, with the cross compiler as cgo's C
# compiler). Caches inside the build tree: builds run as root in CI and
# offline, with no module downloads (the cores use only the standard library
# and cgo).
function(vesk_add_go_c_shared target module_dir out)
  find_program(GO_EXECUTABLE go REQUIRED)
  if(WIN32 AND VESK_GOARCH)
    set(go_target GOOS=windows GOARCH=${VESK_GOARCH})
  elseif(WIN32)
    set(go_target GOOS=windows GOARCH=amd64)
  elseif(VESK_GOARCH)
    set(go_target GOOS=linux GOARCH=${VESK_GOARCH})
  else()
    set(go_target)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${module_dir}/*.go ${module_dir}/go.mod)
  set(go_home ${CMAKE_CURRENT_BINARY_DIR}/go-home)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env
      GOCACHE=${go_home}/cache GOPATH=${go_home}/path GOFLAGS= GOPROXY=off GO111MODULE=on
      CGO_ENABLED=1 CC=${CMAKE_C_COMPILER} ${go_target}
      ${GO_EXECUTABLE} build -buildmode=c-shared -trimpath -o ${out} .
    WORKING_DIRECTORY ${module_dir}
    DEPENDS ${sources}
    COMMENT "Building the Go core ${target}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
endfunction()
