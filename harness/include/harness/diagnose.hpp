// What is actually at a path that a step needed, for the line a failed step prints above its
// report.  The system's error alone ("Permission denied", "No such file or directory") names
// neither the path nor what is wrong with it: a directory where a program should be, a script
// whose interpreter is missing, a dangling link, a parent directory that does not exist.
//
// Each description is a predicate to follow the quoted path: "'/opt/x' " + "is a directory".
// Nothing here changes the file system; a path is only looked at.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace harness {

// What is at `program`, as the reason it could not be started:
//   "is a directory"
//   "is not executable (mode 0644)"
//   "is a script whose interpreter '/usr/bin/nope' does not exist"
//   "is a dangling symbolic link to 'gone'"
//   "does not exist: nothing at '/opt/kiv', the first missing directory on its path"
//   "does not exist" (its directory does)
//   "cannot be reached: '/opt/kiv' is a regular file, not a directory"
//   "is an executable file" (nothing visibly wrong: the cause lies elsewhere)
std::string describe_program_path(const std::filesystem::path& program);

// Why a script started through `env` may have ended with `exit_code` (126 or 127, the codes env
// itself exits with when it cannot run the program it is given), from the script's first line and
// the PATH the run had (`path_variable`, nullopt when unset):
//   "'/opt/kiv' starts with '#!/usr/bin/env sh\r': its line ends with a carriage return (CRLF
//    line ends), so env looks for a program named 'sh\r', and finds none; the exit code 127 may
//    be env's, not the tool's"
//   "... no 'nope' is on the run's PATH ('/usr/bin:/bin'); the exit code 127 may be env's, ..."
//   "... the 'x' on the run's PATH, '/opt/bin/x', is not executable; the exit code 126 may ..."
// nullopt for every other program and code, and when nothing on the line explains the code.
// Bytes taken from the file and the environment show escaped (facts.hpp, outside_text).
std::optional<std::string> describe_env_start(const std::filesystem::path& program, int exit_code,
                                              const std::optional<std::string>& path_variable);

// What is at `dir`, where new entries are to be created:
//   "is empty" (the path is the empty text)
//   "is a regular file, not a directory"
//   "is a directory this user may not write to"
//   "is a directory with 0 bytes free"
//   "is a writable directory"
// and the missing and dangling cases as above.
std::string describe_directory_path(const std::filesystem::path& dir);

// The system's temporary directory setting as a person would set it, with what is there:
// "TMPDIR '/x', which is a regular file, not a directory".  On POSIX it names the first of TMPDIR,
// TMP, TEMP and TEMPDIR that is set (the order the C++ library reads them in), else "/tmp"; on
// Windows the directory GetTempPathW reports.
std::string describe_temp_directory();

}  // namespace harness
