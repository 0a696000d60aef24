// Whole-file operations on POSIX.  A file is looked at with stat() before it is opened, so that a
// device is never opened at all, and opened with O_NONBLOCK, so that a named pipe swapped in
// between the two cannot make the read wait for a writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "harness/detail/file.hpp"
#include "harness/posix/fd.hpp"

namespace harness::detail {
namespace {

// Why the entry of mode `mode` is no file to read; empty for a regular file.
std::optional<Error> not_regular(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return Error::from_errno(EISDIR);
  const char* kind = S_ISFIFO(mode)   ? "a named pipe"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "an entry of unknown kind";
  return Error{std::string("Is ") + kind + ", not a regular file"};
}

}  // namespace

// Close-on-exec from birth, so that no tool started meanwhile inherits it: open() says so on every
// system, where fopen's "e" is glibc's and the BSDs' alone.
File open_for_writing(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return File(nullptr);
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return File(file);
}

Result<File> open_in_place(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ENXIO && ::stat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      return Error{"No process has the named pipe open for reading"};
    }
    return Error::from_errno(err);
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const Error error = Error::from_errno(errno);
    ::close(fd);
    return error;
  }
  File owned(file);
  // Only the open must not wait: a reader that is slow to take the report is waited for.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return Error::from_errno(errno);
  return owned;
}

Result<std::string> read_regular_file(const std::filesystem::path& p, std::size_t bound) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Error::from_errno(errno);
  if (auto refused = not_regular(st.st_mode)) return *refused;
  if (static_cast<std::uintmax_t>(st.st_size) > bound) return file_too_large(st.st_size, bound);

  const Fd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.open()) return Error::from_errno(errno);
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
  if (auto refused = not_regular(st.st_mode)) return *refused;

  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno);
    if (n == 0) return content;
    if (content.size() + static_cast<std::size_t>(n) > bound) return file_too_large(0, bound);
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace harness::detail
