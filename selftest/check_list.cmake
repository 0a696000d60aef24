# Fails unless `SUITE --list` prints exactly the names in EXPECTED, in that order.  EMULATOR, when
# set, is what runs SUITE (Wine, for the Windows build).
execute_process(COMMAND ${EMULATOR} "${SUITE}" --list OUTPUT_VARIABLE listed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SUITE} --list exited with ${status}")
endif()
string(REPLACE "\r\n" "\n" listed "${listed}")  # a Windows console program's line ends
string(STRIP "${listed}" listed)
string(REPLACE "\n" ";" listed "${listed}")
if(NOT listed STREQUAL EXPECTED)
  message(FATAL_ERROR "the suite registers:\n  ${listed}\nctest registers:\n  ${EXPECTED}")
endif()
