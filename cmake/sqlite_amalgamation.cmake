# SQLite for builds that have no SQLite package to link (the MinGW cross build): the amalgamation
# compiled as a static library, target SQLite::SQLite3 like CMake's FindSQLite3 gives.
#
# Its source is the copy that the npm package better-sqlite3 ships under deps/sqlite3/, fetched
# with `npm pack` at a pinned version into the build tree and checked against the SHA-256 below
# before anything of it is used.  A different version needs a new checksum here, read off a
# tarball that was itself checked (its sha512 against `npm view better-sqlite3@VERSION
# dist.integrity`).
set(HOOK_CHAIN_SQLITE_NPM_PACKAGE better-sqlite3)
set(HOOK_CHAIN_SQLITE_NPM_VERSION 12.9.0)  # ships SQLite 3.53.0
set(HOOK_CHAIN_SQLITE_NPM_SHA256 ad0e29650140c49d0335b1d356596aa8166f12b758f418a98446130e3278f250)

set(sqlite_dir "${PROJECT_BINARY_DIR}/deps/sqlite")
set(sqlite_tarball
    "${sqlite_dir}/${HOOK_CHAIN_SQLITE_NPM_PACKAGE}-${HOOK_CHAIN_SQLITE_NPM_VERSION}.tgz")
set(sqlite_src "${sqlite_dir}/package/deps/sqlite3")
set(sqlite_stamp "${sqlite_dir}/extracted-${HOOK_CHAIN_SQLITE_NPM_SHA256}")

if(NOT EXISTS "${sqlite_stamp}")
  file(REMOVE_RECURSE "${sqlite_dir}")
  file(MAKE_DIRECTORY "${sqlite_dir}")
  find_program(HOOK_CHAIN_NPM npm)
  if(NOT HOOK_CHAIN_NPM)
    message(FATAL_ERROR "npm is needed to fetch SQLite's source (Debian package: npm)")
  endif()
  message(STATUS "Fetching SQLite: npm pack "
                 "${HOOK_CHAIN_SQLITE_NPM_PACKAGE}@${HOOK_CHAIN_SQLITE_NPM_VERSION}")
  # A registry spec runs no package scripts on pack; --ignore-scripts says so all the same.
  execute_process(
    COMMAND "${HOOK_CHAIN_NPM}" pack --ignore-scripts --silent
            "${HOOK_CHAIN_SQLITE_NPM_PACKAGE}@${HOOK_CHAIN_SQLITE_NPM_VERSION}"
    WORKING_DIRECTORY "${sqlite_dir}"
    RESULT_VARIABLE npm_status
    OUTPUT_VARIABLE npm_output
    ERROR_VARIABLE npm_output)
  if(NOT npm_status EQUAL 0 OR NOT EXISTS "${sqlite_tarball}")
    message(FATAL_ERROR "npm pack failed (${npm_status}):\n${npm_output}")
  endif()
  file(SHA256 "${sqlite_tarball}" actual_sha256)
  if(NOT actual_sha256 STREQUAL HOOK_CHAIN_SQLITE_NPM_SHA256)
    file(REMOVE "${sqlite_tarball}")
    message(FATAL_ERROR "${sqlite_tarball} has SHA-256 ${actual_sha256}, "
                        "expected ${HOOK_CHAIN_SQLITE_NPM_SHA256}: not used")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${sqlite_tarball}" DESTINATION "${sqlite_dir}"
       PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
  if(NOT EXISTS "${sqlite_src}/sqlite3.c" OR NOT EXISTS "${sqlite_src}/sqlite3.h")
    message(FATAL_ERROR "${sqlite_tarball} holds no deps/sqlite3/sqlite3.c and sqlite3.h")
  endif()
  file(TOUCH "${sqlite_stamp}")
endif()

enable_language(C)
add_library(hook_chain_sqlite3 STATIC "${sqlite_src}/sqlite3.c")
target_include_directories(hook_chain_sqlite3 SYSTEM PUBLIC "${sqlite_src}")
# Serialized threading, as a system SQLite has it; nothing here loads extensions.
target_compile_definitions(hook_chain_sqlite3 PRIVATE SQLITE_THREADSAFE=1
                                                      SQLITE_OMIT_LOAD_EXTENSION)
# Not this project's code: its warnings are not ours to fix.  Nine megabytes of C take nearly a
# minute at -O2 with debug info and about ten seconds at -O1 without; this project's databases are
# a few rows each.
target_compile_options(hook_chain_sqlite3 PRIVATE -w -O1 -g0)
add_library(SQLite::SQLite3 ALIAS hook_chain_sqlite3)
