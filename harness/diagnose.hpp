// What is actually at a path that a step needed, for the line a failed step prints above its
// report.  The system's error alone ("Permission denied", "No such file or directory") names
// neither the path nor what is wrong with it: a directory where a program should be, a script
// whose interpreter is missing, a dangling link, a parent directory that does not exist.
//
// Each description is a predicate to follow the quoted path: "'/opt/x' " + "is a directory".
// Nothing here changes the file system; a path is only looked at.
#pragma once

#include <filesystem>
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
