# Fails unless `SUITE --list` prints exactly the names in EXPECTED, in that order, one a line.
# Run as `cmake -DSUITE=... -DEXPECTED=a;b;c -P check_list.cmake` (a ctest test of its own).
execute_process(COMMAND "${SUITE}" --list
  OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SUITE} --list exited with ${status}:\n${errors}")
endif()
# Line ends as the platform writes them (a console program on Windows may write CR LF).
string(REPLACE "\r" "" listed "${listed}")
string(STRIP "${listed}" listed)
string(REPLACE "\n" ";" listed "${listed}")
if(NOT listed STREQUAL EXPECTED)
  message(FATAL_ERROR "the suite registers:\n  ${listed}\nctest registers:\n  ${EXPECTED}")
endif()
