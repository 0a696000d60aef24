// SpoolFiles on Windows: what remains of the POSIX design, and why.
//
// Windows has no openat(): a file is opened by its full path, and SQLite's win32 VFS opens the
// database and its journal that way.  sys::Dir checks every step below the data root for a
// reparse point before the spool is named to SQLite, but between that check and SQLite's
// CreateFileW a perch renamed and replaced by a junction would still be followed; a journal that
// is not a regular file cannot block there (CreateFileW on a named pipe's name fails), and the
// spool checks refuse one before SQLite is asked.  Nor is there a line: kiv waits on SQLite's lock
// alone, with SQLite's busy handler.
#include "kiv/spool_files.hpp"
#include <windows.h>

#include "kiv/paths.hpp"

namespace kiv {

Turn::Turn(Turn&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

Turn& Turn::operator=(Turn&& other) noexcept {
  fd_ = other.fd_;
  other.fd_ = -1;
  return *this;
}

Turn::~Turn() = default;

SpoolFiles::SpoolFiles(SpoolFiles&& other) noexcept
    : filename_(std::move(other.filename_)), vfs_(other.vfs_), held_(other.held_) {}

SpoolFiles& SpoolFiles::operator=(SpoolFiles&& other) noexcept {
  filename_ = std::move(other.filename_);
  vfs_ = other.vfs_;
  held_ = other.held_;
  return *this;
}

SpoolFiles::~SpoolFiles() = default;

std::optional<SpoolFiles> SpoolFiles::hold(const sys::Dir& perch, std::string_view name,
                                           std::string&) {
  SpoolFiles files;
  files.filename_ = utf8(perch.path() / std::string(name));
  return files;
}

std::string side_file_fault(const sys::Dir& perch, std::string_view name) {
  const fs::path path = perch.path() / std::string(name);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return sys::describe(std::error_code(static_cast<int>(code), std::system_category()));
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return sys::describe(sys::Fault::symlink);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return sys::describe(sys::Fault::not_regular);
  return {};
}

Turn SpoolFiles::wait_turn(std::chrono::steady_clock::time_point) const {
  return Turn();
}

}  // namespace kiv
