# Checks check_docs.cmake on small trees of its own in WORK_DIR: a tree that holds everything its
# documents name passes, and a tree with one fault of each kind fails, naming every fault and
# nothing else; so do a layout that leaves out files and comments that name files that are not
# there.
#   cmake -DSOURCE_DIR=. -DWORK_DIR=/tmp/x -P selftest/check_docs_test.cmake
cmake_minimum_required(VERSION 3.25)

set(tree "${WORK_DIR}/tree")
file(REMOVE_RECURSE "${tree}")
file(MAKE_DIRECTORY "${tree}/docs" "${tree}/kiv/posix")
file(WRITE "${tree}/kiv/posix/sys.cpp" "")
file(WRITE "${tree}/docs/guide.md" [=[
# Guide

## Where things are

`kiv/posix/sys.cpp`, in `kiv/`, then `kiv/...`; see [the top](../README.md#a-tree).
Not the repository's: `build/default/bin/kiv`, `.zel/kivery/agent`, /tmp/kiv/x.
]=])
file(WRITE "${tree}/README.md" [=[
# A tree

Read [docs/guide.md](docs/guide.md#where-things-are); `kiv/posix/sys.cpp` holds the system layer.
]=])

function(check expect_pass expected_faults)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DSOURCE_DIR=${tree}"
                          -P "${SOURCE_DIR}/selftest/check_docs.cmake"
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(expect_pass AND NOT status EQUAL 0)
    message(FATAL_ERROR "a sound tree was refused:\n${err}")
  endif()
  if(NOT expect_pass AND status EQUAL 0)
    message(FATAL_ERROR "a tree with faults passed")
  endif()
  string(REGEX MATCHALL "\n    [^\n]+" reported "${err}")
  list(TRANSFORM reported STRIP)
  if(NOT reported STREQUAL expected_faults)
    list(JOIN reported "\n  " reported)
    list(JOIN expected_faults "\n  " expected_faults)
    message(FATAL_ERROR "reported:\n  ${reported}\nexpected:\n  ${expected_faults}")
  endif()
endfunction()

check(TRUE "")

file(WRITE "${tree}/docs/unnamed.md" "# Unnamed\n")
file(APPEND "${tree}/README.md" [=[
`kiv/gone.cpp`, [a lost page](docs/lost.md), [a lost section](docs/guide.md#nowhere).
]=])
check(FALSE [=[README.md does not name docs/unnamed.md;README.md names kiv/gone.cpp, which does not exist;README.md names docs/lost.md, which does not exist;README.md links to docs/lost.md, which does not exist;README.md links to docs/guide.md#nowhere, a section that file does not have]=])

# The layout names every file of the rooms: by its path, by its header's or source's, or by a
# line for its whole directory; CMakeLists.txt goes without saying.
file(REMOVE_RECURSE "${tree}")
file(MAKE_DIRECTORY "${tree}/docs" "${tree}/kiv/test/data")
foreach(file IN ITEMS kiv/a.hpp kiv/a.cpp kiv/b.cpp kiv/CMakeLists.txt kiv/test/x_test.cpp
                      kiv/test/data/y.txt)
  file(WRITE "${tree}/${file}" "")
endforeach()
file(WRITE "${tree}/README.md" "See [docs/layout.md](docs/layout.md).\n")
file(WRITE "${tree}/docs/layout.md" [=[
# Layout

```
kiv/a.hpp        one entry with its source
kiv/test/        every file directly in it
docs/            these documents
```
]=])
check(FALSE [=[docs/layout.md does not name kiv/b.cpp;docs/layout.md does not name kiv/test/data/y.txt]=])

# The comments of the code and the build files: a path from the top, a pattern, and a source's
# path from the file's directory or from a room pass; one that names nothing is a fault; a web
# address, a file outside the code's rooms and a placeholder directory are no paths of the tree.
# (The comment marks are spelt as variables, so that the check of this very file sees no comment.)
file(REMOVE_RECURSE "${tree}")
file(MAKE_DIRECTORY "${tree}/kiv/posix")
set(hash "#")
set(slashes "//")
file(WRITE "${tree}/README.md" "# A tree\n")
file(WRITE "${tree}/kiv/posix/sys.cpp" "")
file(WRITE "${tree}/CMakeLists.txt" "add_subdirectory(kiv)  ${hash} kiv/CMakeLists.txt, kiv/gone.cmake\n")
file(WRITE "${tree}/kiv/CMakeLists.txt"
  "${hash} kiv/posix/sys.cpp, as posix/sys.cpp and kiv/posix/*.cpp; kiv/posix/gone.cpp.\n"
  "add_executable(kiv posix/sys.cpp)  ${hash} not posix/lost.cpp, nor .claude/x/y.cpp\n")
file(WRITE "${tree}/kiv/main.cpp"
  "${slashes} posix/sys.cpp; https://example.com/a/b.cpp; DIR/PID.helper, TARGET_x/y.cpp\n"
  "const char* kPath = \"tests/none.cpp\";  ${slashes} harness/*.hpp, kiv/x.cmake\n")
check(FALSE [=[CMakeLists.txt names kiv/gone.cmake, which does not exist;kiv/CMakeLists.txt names kiv/posix/gone.cpp, which does not exist;kiv/CMakeLists.txt names posix/lost.cpp, which does not exist;kiv/main.cpp names harness/*.hpp, which does not exist;kiv/main.cpp names kiv/x.cmake, which does not exist]=])
