// TempDir: a freshly created, uniquely named private directory that is removed with everything
// below it when its owner goes away.  Moving transfers the ownership; copying is not possible.
//
// While it lives it is registered as a live sandbox (live.hpp), so that an interrupted suite
// removes it too.  When it cannot be removed, one warning line on stderr names it and the error.
// When at its end it is gone, or something else stands at its path (a tool moved it away or
// replaced it), a warning on stderr says so, naming the test; what stands there is removed.
// When the current test is failing (the owner is destroyed while an exception unwinds the test)
// and the test keeps failed sandboxes (--keep-sandboxes), it stays, and "sandbox kept: PATH" goes
// into the test's output instead.
#pragma once

#include <filesystem>
#include <memory>

#include "harness/result.hpp"

namespace harness {

class TempDir {
 public:
  // Creates ".tmp" followed by six random ASCII letters or digits in `parent`, failing if the
  // name exists and drawing another; gives up with "too many temporary files exist".  On POSIX
  // the directory is mode 0700 whatever the umask.  On Windows it inherits the ACL of the user's
  // temporary directory, which already admits only the user, SYSTEM and administrators.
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
  explicit TempDir(std::filesystem::path p);
  void remove() noexcept;
  void warn_if_not_the_one_made() const;

  // Its registration as a live sandbox and the identity of the directory made (tempdir.cpp).
  struct Held;

  std::filesystem::path path_;  // empty once moved from
  std::unique_ptr<Held> held_;  // set while path_ is
  int unwinding_ = 0;  // exceptions in flight when it was made; more at the end: a failing test
};

// Removes the sandbox at `path` with everything below it; when it cannot, one warning line on
// stderr names it and the system's error ("could not remove sandbox PATH: ...").  What a TempDir
// does as it goes, and what an interrupt does for every sandbox still there.
void remove_sandbox(const std::filesystem::path& path) noexcept;

}  // namespace harness
