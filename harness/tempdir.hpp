// TempDir: a freshly created, uniquely named directory that is removed with everything below it
// when its owner goes away.  Moving transfers the ownership; copying is not possible.
#pragma once

#include <filesystem>

#include "harness/result.hpp"

namespace harness {

class TempDir {
 public:
  // Creates ".tmp" followed by six random ASCII letters or digits in `parent`, failing if the
  // name exists and drawing another; gives up with "too many temporary files exist".
  static Result<TempDir> create_in(const std::filesystem::path& parent);
  // The same in the system's temporary directory (TMPDIR on POSIX, GetTempPathW on Windows),
  // made absolute.
  static Result<TempDir> create();

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  void remove() noexcept;

  std::filesystem::path path_;  // empty once moved from
};

}  // namespace harness
