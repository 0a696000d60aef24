# What the tests of a fetched package's checksum share: a stand-in for npm (no network, and a
# package of the test's own making), and the configure that must refuse what it hands over.
#
# stand_in_npm(WORK_DIR PACKAGE_ROOT TARBALL_NAME): packs PACKAGE_ROOT/package into
# WORK_DIR/TARBALL_NAME and writes WORK_DIR/npm, a script whose `npm pack` hands that tarball over
# (npm pack writes the tarball into its working directory).
function(stand_in_npm work_dir package_root tarball_name)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${work_dir}/${tarball_name}" package
                  WORKING_DIRECTORY "${package_root}" RESULT_VARIABLE tar_status)
  if(NOT tar_status EQUAL 0)
    message(FATAL_ERROR "could not build the tampered tarball")
  endif()
  file(WRITE "${work_dir}/npm" "#!/bin/sh\ncp '${work_dir}/${tarball_name}' .\n")
  file(CHMOD "${work_dir}/npm" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()

# configure_refused(FAILURES OUTPUT MESSAGE regex NAMING what ARGS arg...): runs cmake with ARGS,
# which must fail and print a message that matches regex (CMake's wrapping of a long message
# undone).  FAILURES is set to a line for each of the two that did not happen (empty when both
# did), OUTPUT to all the configure printed.
function(configure_refused failures_var output_var)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "MESSAGE;NAMING" "ARGS")
  execute_process(COMMAND "${CMAKE_COMMAND}" ${arg_ARGS}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(failures "")
  if(status EQUAL 0)
    string(APPEND failures "\n  the configure succeeded")
  endif()
  string(REGEX REPLACE "[ \n]+" " " flat "${output}")
  if(NOT flat MATCHES "${arg_MESSAGE}")
    string(APPEND failures "\n  no message naming ${arg_NAMING}")
  endif()
  set(${failures_var} "${failures}" PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()
