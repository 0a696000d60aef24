# Paths of this build's files as its own programs see them.  On a native build that is the path
# itself; on the cross build run under Wine (wine.cmake) it is the Windows path, so that a test
# program that starts another program or reads a file of the build is given a path that its own
# system calls absolute.

# path_on_target(OUT PATH): PATH, a path inside the build tree, as the built programs see it;
# with backslashes on Windows, as the system itself writes its paths.
function(path_on_target out path)
  if(NOT DEFINED HOOK_CHAIN_BINARY_DIR_ON_TARGET)
    set(${out} "${path}" PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH relative "${PROJECT_BINARY_DIR}" "${path}")
  if(relative MATCHES "^\\.\\.")
    message(FATAL_ERROR "path_on_target: ${path} is not inside the build tree")
  endif()
  string(REPLACE "/" "\\" relative "${relative}")
  set(${out} "${HOOK_CHAIN_BINARY_DIR_ON_TARGET}\\${relative}" PARENT_SCOPE)
endfunction()

# program_path(OUT TARGET): the path of executable TARGET, built in HOOK_CHAIN_BIN_DIR like every
# program here, as the built programs see it, for a compile definition: a generator expression,
# with forward slashes (which Windows takes too and which no build tool's quoting changes).
function(program_path out target)
  if(TARGET ${target})
    get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
    if(dir AND NOT dir STREQUAL HOOK_CHAIN_BIN_DIR)
      message(FATAL_ERROR "program_path: ${target} is built outside ${HOOK_CHAIN_BIN_DIR}")
    endif()
  endif()
  if(NOT DEFINED HOOK_CHAIN_BINARY_DIR_ON_TARGET)
    set(${out} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  path_on_target(bin_dir "${HOOK_CHAIN_BIN_DIR}")
  string(REPLACE "\\" "/" bin_dir "${bin_dir}")
  set(${out} "${bin_dir}/$<TARGET_FILE_NAME:${target}>" PARENT_SCOPE)
endfunction()
