# Checks absolute_on_target, the test KIV_BIN must pass, over a table of paths for Windows and for
# POSIX, whatever the host: cmake -P selftest/absolute_on_target_test.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/absolute_on_target.cmake")

# Each case: the system, the path, and whether it is absolute there.
set(cases
  "windows|C:\\tools\\kiv.exe|TRUE"
  "windows|c:/tools/kiv.exe|TRUE"
  "windows|Z:\\|TRUE"
  "windows|C:\\Program Files\\kiv\\kiv.exe|TRUE"
  "windows|\\\\server\\share\\kiv.exe|TRUE"
  "windows|//server/share/kiv.exe|TRUE"
  "windows|\\\\?\\C:\\tools\\kiv.exe|TRUE"
  "windows|C:tools\\kiv.exe|FALSE"
  "windows|\\tools\\kiv.exe|FALSE"
  "windows|/usr/bin/kiv|FALSE"
  "windows|tools\\kiv.exe|FALSE"
  "windows|kiv.exe|FALSE"
  "windows||FALSE"
  "windows|\\\\server|FALSE"
  "windows|1:\\kiv.exe|FALSE"
  "posix|/usr/bin/kiv|TRUE"
  "posix|/opt/my tools/kiv|TRUE"
  "posix|kiv|FALSE"
  "posix|./kiv|FALSE"
  "posix|~/bin/kiv|FALSE"
  "posix|C:\\tools\\kiv.exe|FALSE"
  "posix||FALSE"
)

set(failures "")
foreach(case IN LISTS cases)
  # Not split as a list: a backslash before a semicolon would escape it.
  string(REGEX MATCH "^([^|]*)[|]([^|]*)[|]([^|]*)$" matched "${case}")
  set(system "${CMAKE_MATCH_1}")
  set(path "${CMAKE_MATCH_2}")
  set(expected "${CMAKE_MATCH_3}")
  if(system STREQUAL "windows")
    set(WIN32 TRUE)
  else()
    unset(WIN32)
  endif()
  absolute_on_target(actual "${path}")
  if(NOT actual STREQUAL expected)
    string(APPEND failures "\n  ${system}: '${path}' gives ${actual}, expected ${expected}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "absolute_on_target:${failures}")
endif()
