// File primitives, with the platform differences (wide paths, locking calls) kept in here.
#include "files.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "error.hpp"
#include "paths.hpp"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace kiv {

namespace {

// Reads and replaces whole files, locks between processes and sets or clears flag files, through
// stdio, std::filesystem and the native lock calls. Failures surface in different ways: read_file
// fills an error code, replace_file and raise_flag throw KivError, and a FileLock that could not
// be had is constructed anyway and says so through held(). None of the file functions takes a lock
// itself, so a caller that reads, changes and replaces a file must hold a FileLock around the
// whole sequence.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const fs::path& path, bool for_writing) {
#ifdef _WIN32
  return File(_wfopen(path.c_str(), for_writing ? L"wb" : L"rb"));
#else
  return File(std::fopen(path.c_str(), for_writing ? "wb" : "rb"));
#endif
}

// Callers zero errno before the stdio call, so a stale value is not reported; if the call leaves
// it at zero, `fallback` stands in and the result still counts as an error.
std::error_code last_errno(int fallback = EIO) {
  return std::error_code(errno != 0 ? errno : fallback, std::generic_category());
}

std::string temporary_name(const fs::path& target) {
#ifdef _WIN32
  const long long pid = _getpid();
#else
  const long long pid = getpid();
#endif
  std::random_device entropy;
  // The process id alone would repeat within one process; the nonce keeps its successive or
  // concurrent replacements apart.
  const unsigned long long nonce =
      (static_cast<unsigned long long>(entropy()) << 32) ^ entropy() ^
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  // Appended piece by piece: g++ 12 -O2 warns falsely (-Wrestrict) on the chain of operator+.
  std::string name = ".";
  name += target.filename().string();
  name += ".tmp-";
  name += std::to_string(pid);
  name += '-';
  name += std::to_string(nonce);
  return name;
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path, std::error_code& ec) {
  ec.clear();
  errno = 0;
  File file = open_file(path, false);
  if (!file) {
    ec = last_errno(ENOENT);
    return std::nullopt;
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    errno = 0;
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, got);
    // A short read means end of file or an error, and ferror tells which. A file of exactly 8192
    // bytes takes a second pass that reads 0 bytes and returns.
    if (got < sizeof buffer) {
      if (std::ferror(file.get())) {
        ec = last_errno();
        return std::nullopt;
      }
      return content;
    }
  }
}

void replace_file(const fs::path& target, std::string_view content) {
  // Same directory as the target, since a rename cannot cross file systems.
  const fs::path temporary = target.parent_path() / temporary_name(target);
  {
    errno = 0;
    File file = open_file(temporary, true);
    if (!file) {
      throw KivError("cannot create " + utf8(temporary) + ": " + last_errno().message());
    }
    const bool written =
        std::fwrite(content.data(), 1, content.size(), file.get()) == content.size();
    // Buffered bytes may reach the disk only at fclose, so its result counts as part of the write.
    // release() keeps FileCloser from closing the file a second time.
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw KivError("cannot write " + utf8(temporary));
    }
  }
  std::error_code ec;
  // Windows refuses to replace a file another process has open at that instant; that is brief.
  for (int attempt = 0; attempt < 20; ++attempt) {
    fs::rename(temporary, target, ec);
    if (!ec) return;
#ifndef _WIN32
    break;
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::error_code ignored;
  fs::remove(temporary, ignored);
  throw KivError("cannot replace " + utf8(target) + ": " + ec.message());
}

#ifdef _WIN32

FileLock::FileLock(const fs::path& path)
    : handle_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {
  if (handle_ == INVALID_HANDLE_VALUE) {
    // Null is the one "not held" value that held() and the destructor test for.
    handle_ = nullptr;
    return;
  }
  OVERLAPPED whole{};
  // Without LOCKFILE_FAIL_IMMEDIATELY this waits its turn. The lock covers one byte at offset 0,
  // and the destructor must unlock that same range.
  if (!LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
    CloseHandle(handle_);
    handle_ = nullptr;
  }
}

FileLock::~FileLock() {
  if (handle_ == nullptr) return;
  OVERLAPPED whole{};
  UnlockFileEx(handle_, 0, 1, 0, &whole);
  CloseHandle(handle_);
}

bool FileLock::held() const {
  return handle_ != nullptr;
}

#else

FileLock::FileLock(const fs::path& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    // A signal can interrupt the wait, which then starts again; other errors give up.
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

bool FileLock::held() const {
  return fd_ >= 0;
}

#endif

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling one counts. A path that cannot be examined
  // reads as absent.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void raise_flag(const fs::path& path) {
  if (entry_exists(path)) return;
  errno = 0;
#ifdef _WIN32
  // Append mode creates without truncating, so an entry that appears after the check keeps its
  // content.
  File file(_wfopen(path.c_str(), L"ab"));
#else
  File file(std::fopen(path.c_str(), "ab"));
#endif
  if (!file) throw KivError("cannot create " + utf8(path) + ": " + last_errno().message());
}

bool lower_flag(const fs::path& path) {
  std::error_code ec;
  // False covers both a flag that was not there and one that could not be removed.
  return fs::remove(path, ec);
}

}  // namespace kiv
