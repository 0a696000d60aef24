// Rewriting a small file of kiv's own whole (the session cache, the record of misses, the notice
// memory): the new content goes into the file's scratch file, which is then moved over the old,
// so that readers, which take no lock, see the old content or the new, never a mix.
//
// Each file has one scratch name, `<name>.tmp`, written only by the holder of the file's lock
// `<name>.lock`.  A scratch file the holder finds can then only be one a killed writer left, and
// the holder writes over it: however many writers are killed, a directory holds at most one
// scratch file for each file kiv rewrites in it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "kiv/sys.hpp"

namespace kiv {

inline std::string scratch_name(std::string_view name) {
  return std::string(name) + ".tmp";
}
inline std::string lock_name(std::string_view name) {
  return std::string(name) + ".lock";
}

// Writes `content` into `name`'s scratch file, in place of one a killed writer left.  Only for the
// holder of `name`'s lock.
inline std::error_code write_scratch(const sys::Dir& dir, std::string_view name,
                                     std::string_view content) {
  const std::string scratch = scratch_name(name);
  std::error_code ec = dir.create(scratch, content);
  if (ec == std::errc::file_exists) {
    (void)dir.remove(scratch);
    ec = dir.create(scratch, content);
  }
  return ec;
}

// Replaces `name` in `dir` with `content`, the caller holding `name`'s lock; on failure the scratch
// file is removed again.
inline std::error_code rewrite_locked(const sys::Dir& dir, std::string_view name,
                                      std::string_view content) {
  std::error_code ec = write_scratch(dir, name, content);
  if (!ec) ec = dir.replace(scratch_name(name), name);
  if (ec) (void)dir.remove(scratch_name(name));
  return ec;
}

// rewrite_locked() under `name`'s lock, taken waiting at most `wait` (Fault::lock_busy when another
// process kept it that long).
inline std::error_code rewrite_file(const sys::Dir& dir, std::string_view name,
                                    std::string_view content, std::chrono::milliseconds wait) {
  std::error_code ec;
  const sys::Lock lock = sys::Lock::acquire(dir, lock_name(name), wait, ec);
  if (ec) return ec;
  return rewrite_locked(dir, name, content);
}

}  // namespace kiv
