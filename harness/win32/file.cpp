// Whole-file operations on Windows.  A file system there holds no named pipes or devices, but a
// path may still name one (\\.\pipe\..., NUL, CON), so the kind is asked before the file is opened
// and again of the open handle.  "N" keeps every handle out of child processes.
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "harness/detail/file.hpp"

namespace harness::detail {
namespace fs = std::filesystem;

File open_for_writing(const fs::path& p) {
  return File(_wfopen(p.c_str(), L"wbN"));
}

// OPEN_EXISTING: a device or a pipe is written as it is, never created.  A pipe server that
// reads is connected to at once or the open fails; it never waits.
Result<File> open_in_place(const fs::path& p) {
  const HANDLE handle = ::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return Error{std::system_category().message(static_cast<int>(::GetLastError()))};
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
  if (fd < 0) {
    ::CloseHandle(handle);
    return Error::from_errno(EMFILE);
  }
  std::FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) {
    const Error error = Error::from_errno(errno);
    _close(fd);
    return error;
  }
  return File(file);
}

Result<std::string> read_regular_file(const fs::path& p, std::size_t bound) {
  std::error_code ec;
  const fs::file_status status = fs::status(p, ec);
  if (status.type() == fs::file_type::directory) return Error::from_errno(EISDIR);
  if (!ec && status.type() != fs::file_type::regular) {
    return Error{"Is not a regular file"};
  }
  const std::uintmax_t size = fs::file_size(p, ec);
  if (!ec && size > bound) return file_too_large(size, bound);

  errno = 0;
  const File f(_wfopen(p.c_str(), L"rbN"));
  if (!f) return Error::from_errno(errno);
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f.get())));
  if (::GetFileType(handle) != FILE_TYPE_DISK) return Error{"Is not a regular file"};

  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f.get());
    if (content.size() + n > bound) return file_too_large(0, bound);
    content.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(f.get())) return Error::from_errno(errno);
      return content;
    }
  }
}

}  // namespace harness::detail
