# A stand-in for npm, for the tests of a fetched package's checksum: no network, and a package of
# the test's own making.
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
