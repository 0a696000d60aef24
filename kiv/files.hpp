// File primitives the commands share: whole-file reads, atomic replacement, an exclusive lock
// between processes, and the empty flag files of a perch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv {

namespace fs = std::filesystem;

// The whole content of `path`, or std::nullopt with `ec` saying why it could not be read.
std::optional<std::string> read_file(const fs::path& path, std::error_code& ec);

// Replaces `target` with `content` through a uniquely named temporary file in the same directory
// and a rename, so a reader sees either the old or the new content, never a mix.  Throws KivError.
void replace_file(const fs::path& target, std::string_view content);

// Holds an exclusive lock on `path` (created when missing) for its lifetime; blocks until the lock
// is granted.  The lock goes with the process, so a crashed holder never wedges others.
class FileLock {
 public:
  explicit FileLock(const fs::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const;

 private:
#ifdef _WIN32
  void* handle_;
#else
  int fd_;
#endif
};

// True when anything at all exists at `path` (file, directory, dangling link...).
bool entry_exists(const fs::path& path);

// Makes sure a flag exists; an entry of any kind already there counts.  Throws KivError.
void raise_flag(const fs::path& path);

// Removes a flag; true when this call removed it.
bool lower_flag(const fs::path& path);

}  // namespace kiv
