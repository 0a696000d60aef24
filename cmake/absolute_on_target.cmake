# Whether a path is absolute for the system the built programs run on, which is not always the
# host's view: used for KIV_BIN, which is compiled into the suite.  Included by cmake/hook_chain_suite.cmake
# and by selftest/absolute_on_target_test.cmake, which checks it with a table of paths.

# absolute_on_target(OUT PATH): whether PATH is absolute for the system the suite runs on.  For
# Windows that is a drive and a separator (X:\ or X:/) or a UNC path (\\server\share); for POSIX a
# leading slash.  CMake's IS_ABSOLUTE will not do: it calls a drive path relative on a Linux host,
# "\dir" and "C:dir" absolute on a Windows one, and "~/kiv" absolute anywhere else, though no shell
# ever expands that tilde for the suite.
function(absolute_on_target out path)
  set(absolute FALSE)
  if(WIN32)
    set(sep "[/\\]")
    set(name "[^/\\]+")
    if(path MATCHES "^[A-Za-z]:${sep}" OR path MATCHES "^${sep}${sep}${name}${sep}${name}")
      set(absolute TRUE)
    endif()
  elseif(path MATCHES "^/")
    set(absolute TRUE)
  endif()
  set(${out} ${absolute} PARENT_SCOPE)
endfunction()
