# The suite sees the harness's public headers and nothing of the tool: a copy of the suite's source
# compiles with the suite's include paths, and the same copy with one of kiv's headers, or of the
# harness's internals, included fails for want of that header.  The copies are syntax-checked
# only, in a directory of their own so that no include is found beside them by chance.
#   cmake -DCXX=... -DINCLUDES=... -DSOURCE_ROOT=... -DSUITE_SOURCE=... -DWORK_DIR=... -P this
foreach(var CXX INCLUDES SOURCE_ROOT SUITE_SOURCE WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "suite_includes_test.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(READ "${SUITE_SOURCE}" source)

set(arguments -std=c++20 -fsyntax-only)
cmake_path(NORMAL_PATH SOURCE_ROOT)
string(REGEX REPLACE "/$" "" root "${SOURCE_ROOT}")
foreach(dir IN LISTS INCLUDES)
  set(normal "${dir}")
  cmake_path(NORMAL_PATH normal)
  string(REGEX REPLACE "/$" "" normal "${normal}")
  if(normal STREQUAL root)
    message(FATAL_ERROR "The suite's include paths hold the source root: ${dir}")
  endif()
  list(APPEND arguments "-I${dir}")
endforeach()

# Compiles `text` as `name` in the work directory; sets `out_result` and `out_output`.
function(compile_copy name text out_result out_output)
  file(WRITE "${WORK_DIR}/${name}" "${text}")
  execute_process(COMMAND ${CXX} ${arguments} "${WORK_DIR}/${name}"
    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE result OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_output} "${out}" PARENT_SCOPE)
endfunction()

# The plain copy first: a failure below must be the tool's header, not the flags.
compile_copy(plain.cpp "${source}" result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The suite's source does not compile with its own include paths:\n${output}")
endif()

# The tool's headers, and the harness's internals and system headers, each out of reach.
foreach(header kiv/spool.hpp harness/detail/live.hpp harness/posix/fd.hpp)
  compile_copy(reaching.cpp "#include \"${header}\"\n${source}" result output)
  if(result EQUAL 0)
    message(FATAL_ERROR "The suite's include paths reach ${header}: the copy that includes it "
                        "compiled")
  endif()
  string(REPLACE "." "\\." pattern "${header}")
  if(NOT output MATCHES "${pattern}")
    message(FATAL_ERROR "The copy that includes ${header} failed, but not for want of it:\n"
                        "${output}")
  endif()
  message(STATUS "${header} is out of the suite's reach")
endforeach()
