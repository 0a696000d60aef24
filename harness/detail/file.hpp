// The file operations whose system calls differ between systems: opening a file to write it,
// opening what is no file (a named pipe, a device) to write it in place, and reading a file whole.
// Each opens non-inheritable, so that a tool started by another thread while it is open never
// holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "harness/result.hpp"

namespace harness::detail {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// `p` opened for writing, created or truncated; null with errno set when it cannot be.
File open_for_writing(const std::filesystem::path& p);

// `p`, which is neither a regular file nor a directory (a named pipe, a device, /dev/fd/N), opened
// for writing as it is: never created, truncated or replaced.  The open never waits: a named pipe
// that no process reads fails at once ("No process has the named pipe open for reading"); the
// writes that follow wait for a slow reader as any write does.
Result<File> open_in_place(const std::filesystem::path& p);

// The whole content of the regular file at `p`, a symbolic link being followed.  Anything else is
// refused before a byte is read, and the read never waits: a named pipe or a device a tool left
// where a file should be fails at once ("Is a named pipe, not a regular file"), a directory with
// "Is a directory".  A file of more than `bound` bytes is refused too, with its size ("File too
// large (N bytes; at most M are read)"), as the text of a cut file would mislead.
Result<std::string> read_regular_file(const std::filesystem::path& p, std::size_t bound);

// The error for a file found to hold more than `bound` bytes: `size`, or "more than `bound`"
// when `size` is 0 (a file that grew while it was read).
Error file_too_large(std::uintmax_t size, std::size_t bound);

}  // namespace harness::detail
