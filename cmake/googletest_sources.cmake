# GoogleTest for builds that cannot link the host's libraries (the MinGW cross build): compiled
# from the sources that Debian's googletest package installs, with the targets that CMake's
# FindGTest gives (GTest::gtest, GTest::gtest_main, GTest::gmock, GTest::gmock_main).
set(HOOK_CHAIN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest's source tree (Debian package: googletest)")
if(NOT EXISTS "${HOOK_CHAIN_GOOGLETEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR
    "No GoogleTest sources in ${HOOK_CHAIN_GOOGLETEST_SOURCE} (Debian package: googletest)")
endif()

set(INSTALL_GTEST OFF)
# Only what a test links is built.
add_subdirectory("${HOOK_CHAIN_GOOGLETEST_SOURCE}" "${PROJECT_BINARY_DIR}/deps/googletest"
                 EXCLUDE_FROM_ALL SYSTEM)
# GoogleTest names some of them so itself, depending on its version.
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
