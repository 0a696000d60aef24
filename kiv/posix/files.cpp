// Files and directories on POSIX: every entry below the data root is reached through openat()
// from its directory's descriptor with O_NOFOLLOW, so a link swapped in anywhere on the way is
// never followed; files are opened with O_NONBLOCK and checked with fstat() before a byte is read.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>

#include "kiv/posix/common.hpp"
#include "kiv/sys.hpp"
#include "system_facilities.hpp"
#if HOOK_CHAIN_HAVE_OPENAT2
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace kiv::sys {

using namespace posix;

// ---- File -------------------------------------------------------------------------------------

File::File(File&& other) noexcept : fd_(take_fd(other.fd_)), stat_(other.stat_) {}

File& File::operator=(File&& other) noexcept {
  move_fd(fd_, other.fd_);
  stat_ = other.stat_;
  return *this;
}

File::~File() {
  close_quietly(fd_);
}

bool File::is_open() const {
  return fd_ >= 0;
}

std::size_t File::read_at(std::uint64_t offset, char* buffer, std::size_t size,
                          std::error_code& ec) {
  for (;;) {
    const ssize_t got = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) {
      ec = last_error();
      return 0;
    }
  }
}

std::size_t File::read_some(char* buffer, std::size_t size, std::error_code& ec) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) {
      ec = last_error();
      return 0;
    }
  }
}

// Files up to this size are read into memory rather than mapped.
constexpr std::uint64_t kReadRatherThanMap = 64 * 1024;

// ---- View --------------------------------------------------------------------------------------

View::View(View&& other) noexcept
    : data_(other.data_),
      size_(other.size_),
      mapped_(other.mapped_),
      copy_(std::move(other.copy_)) {
  if (!mapped_) data_ = copy_.data();
  other.data_ = "";
  other.size_ = 0;
  other.mapped_ = false;
}

View& View::operator=(View&& other) noexcept {
  if (this != &other) {
    if (mapped_) ::munmap(const_cast<char*>(data_), size_);
    data_ = other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    copy_ = std::move(other.copy_);
    if (!mapped_) data_ = copy_.data();
    other.data_ = "";
    other.size_ = 0;
    other.mapped_ = false;
  }
  return *this;
}

View::~View() {
  if (mapped_) ::munmap(const_cast<char*>(data_), size_);
}

// ---- Dir --------------------------------------------------------------------------------------

Dir::Dir(Dir&& other) noexcept : path_(std::move(other.path_)), fd_(take_fd(other.fd_)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) path_ = std::move(other.path_);
  move_fd(fd_, other.fd_);
  return *this;
}

Dir::~Dir() {
  close_quietly(fd_);
}

bool Dir::is_open() const {
  return fd_ >= 0;
}

Dir Dir::open_root(const fs::path& path, std::error_code& ec) {
  ec.clear();
  Dir dir;
  dir.fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd_ < 0) {
    ec = errno == ENOTDIR ? std::error_code(Fault::not_directory) : last_error();
    return Dir();
  }
  dir.path_ = path;
  return dir;
}

Dir Dir::sub(std::string_view name, std::error_code& ec) const {
  ec.clear();
  const std::string entry = component(name);
  Dir dir;
  dir.fd_ = ::openat(fd_, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir.fd_ < 0) {
    ec = open_failure(fd_, entry, true);
    return Dir();
  }
  dir.path_ = path_ / entry;
  return dir;
}

Dir Dir::make_sub(std::string_view name, std::error_code& ec) const {
  const std::string entry = component(name);
  if (::mkdirat(fd_, entry.c_str(), 0700) != 0 && errno != EEXIST) {
    ec = last_error();
    return Dir();
  }
  return sub(name, ec);
}

Stat Dir::stat(std::string_view name, std::error_code& ec) const {
  ec.clear();
  const std::string entry = component(name);
  struct stat st;
  if (::fstatat(fd_, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) ec = last_error();
    return Stat();
  }
  return to_stat(st);
}

Stat Dir::self_stat(std::error_code& ec) const {
  ec.clear();
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    ec = last_error();
    return Stat();
  }
  return to_stat(st);
}

File Dir::regular_file(int fd, std::error_code& ec) {
  File file;
  file.fd_ = fd;
  struct stat st;
  if (::fstat(file.fd_, &st) != 0) {
    ec = last_error();
    return File();
  }
  if (!S_ISREG(st.st_mode)) {
    ec = Fault::not_regular;
    return File();
  }
  file.stat_ = to_stat(st);
  return file;
}

File Dir::open_regular(std::string_view name, std::error_code& ec) const {
  ec.clear();
  const std::string entry = component(name);
  const int fd = ::openat(fd_, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ec = open_failure(fd_, entry, false);
    return File();
  }
  File file = regular_file(fd, ec);
  if (ec) return File();
  // Reads of a regular file never block; clear the flag anyway so that none ever returns EAGAIN.
  // O_NONBLOCK is the only status flag F_SETFL can change that the file was opened with.
  ::fcntl(file.fd_, F_SETFL, 0);
  return file;
}

std::optional<View> Dir::view(std::string_view name, std::size_t limit, std::error_code& ec) const {
  File file = open_regular(name, ec);
  if (ec) return std::nullopt;
  View view;
  if (file.stat().size > limit) {
    ec = Fault::too_large;
    return std::nullopt;
  }
  // A small file costs less to read than to map, unmap and fault in.
  if (file.stat().size > kReadRatherThanMap) {
    void* map = ::mmap(nullptr, file.stat().size, PROT_READ, MAP_PRIVATE, file.fd_, 0);
    if (map != MAP_FAILED) {
      view.data_ = static_cast<const char*>(map);
      view.size_ = file.stat().size;
      view.mapped_ = true;
      return view;
    }
  }
  auto content = file.read_all(limit, ec);
  if (!content) return std::nullopt;
  view.copy_ = std::move(*content);
  view.data_ = view.copy_.data();
  view.size_ = view.copy_.size();
  return view;
}

std::error_code Dir::create(std::string_view name, std::string_view content, bool durable) const {
  const std::string entry = component(name);
  const int fd =
      ::openat(fd_, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (!write_all(fd, content)) ec = last_error();
  if (!ec && durable && !sync_data(fd)) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) ::unlinkat(fd_, entry.c_str(), 0);
  return ec;
}

std::error_code Dir::remove(std::string_view name) const {
  const std::string entry = component(name);
  if (::unlinkat(fd_, entry.c_str(), 0) != 0) return last_error();
  return {};
}

std::error_code Dir::move(std::string_view name, const Dir& to, std::string_view new_name) const {
  const std::string from_entry = component(name);
  const std::string to_entry = component(new_name);
#if HOOK_CHAIN_HAVE_RENAMEAT2
  if (::renameat2(fd_, from_entry.c_str(), to.fd_, to_entry.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return last_error();
#endif
  // Where the file system cannot rename without replacing: a hard link fails on an existing
  // name, and only once it exists is the old name removed.
  if (::linkat(fd_, from_entry.c_str(), to.fd_, to_entry.c_str(), 0) != 0) return last_error();
  if (::unlinkat(fd_, from_entry.c_str(), 0) != 0) {
    const std::error_code ec = last_error();
    ::unlinkat(to.fd_, to_entry.c_str(), 0);
    return ec;
  }
  return {};
}

std::error_code Dir::replace(std::string_view name, std::string_view target) const {
  const std::string from_entry = component(name);
  const std::string to_entry = component(target);
  if (::renameat(fd_, from_entry.c_str(), fd_, to_entry.c_str()) != 0) return last_error();
  return {};
}

std::vector<std::string> Dir::list(std::error_code& ec) const {
  ec.clear();
  std::vector<std::string> names;
  // A second descriptor: readdir consumes its position, and this Dir may be listed again.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ec = last_error();
    return names;
  }
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ec = last_error();
    ::close(fd);
    return names;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) ec = last_error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

File Dir::open_regular_below(std::string_view sub, std::string_view name,
                             std::error_code& ec) const {
  ec.clear();
#if HOOK_CHAIN_HAVE_OPENAT2
  // One call, refusing a link anywhere on the way; a kernel without it takes the two steps.
  const std::string entry = component(sub) + "/" + component(name);
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, fd_, entry.c_str(), &how, sizeof how));
  // Reads of a regular file never block and never give EAGAIN, so O_NONBLOCK may stay.
  if (fd >= 0) return regular_file(fd, ec);
  if (errno != ENOSYS && errno != EPERM && errno != EAGAIN && errno != ELOOP && errno != ENOTDIR &&
      errno != EXDEV) {
    ec = last_error();
    return File();
  }
#endif
  const Dir below = this->sub(sub, ec);
  if (ec) return File();
  return below.open_regular(name, ec);
}

Stat Dir::stat_below(std::string_view sub, std::string_view leaf, std::error_code& ec) const {
  ec.clear();
  // Built on the stack: a scan of a thousand perches makes a thousand of these.
  char path[256];
  std::string long_path;
  const char* entry = path;
  if (sub.size() + leaf.size() + 2 <= sizeof path) {
    sub.copy(path, sub.size());
    path[sub.size()] = '/';
    leaf.copy(path + sub.size() + 1, leaf.size());
    path[sub.size() + 1 + leaf.size()] = '\0';
  } else {
    long_path = component(sub) + "/" + component(leaf);
    entry = long_path.c_str();
  }
  struct stat st;
  if (::fstatat(fd_, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) ec = last_error();
    return Stat();
  }
  return to_stat(st);
}

}  // namespace kiv::sys
