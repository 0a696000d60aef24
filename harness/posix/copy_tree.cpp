// copy_tree on POSIX: a depth-first walk with openat and mkdirat that keeps one directory open on
// each side at a time, as remove_tree does.  Going down, the parents' descriptors are closed;
// coming back up, each parent is opened again through ".." and checked to be the directory that
// was left (same device and inode), so a tree moved meanwhile never leads the walk outside.  The
// names still to copy are kept for every level, in memory, so depth costs no descriptors, and each
// step works on the open directory, so depth costs no path walks either.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "harness/copy_tree.hpp"
#include "harness/fs.hpp"
#include "harness/posix/fd.hpp"
#include "system_facilities.hpp"

namespace harness {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Side {
  Fd fd;  // open for the deepest level only
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Level {
  std::string name;  // its name in the parent; empty for the root
  Side from, to;
  mode_t mode = 0700;                // the source directory's permission bits
  std::vector<std::string> entries;  // still to copy
};

// The names in the directory open on `fd`, read through a copy of the descriptor.
bool list(int fd, std::vector<std::string>& names) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    errno = err;
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  errno = err;
  return err == 0;
}

bool identify(Side& side) {
  struct stat st {};
  if (::fstat(side.fd.get(), &st) != 0) return false;
  side.dev = st.st_dev;
  side.ino = st.st_ino;
  return true;
}

// Copies the bytes of the regular file `name` from one open directory to the other.
bool copy_file(int from_dir, int to_dir, const std::string& name) {
  // O_NONBLOCK: an entry swapped for a named pipe since it was looked at must not block the open.
  const Fd in(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.open()) return false;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;  // swapped meanwhile: not a file to copy any more
  const Fd out(
      ::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.open()) return false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
  }
  return ::fchmod(out.get(), st.st_mode & 07777) == 0;
}

bool copy_link(int from_dir, int to_dir, const std::string& name, std::size_t size) {
  std::string target(size + 1, '\0');
  const ssize_t n = ::readlinkat(from_dir, name.c_str(), target.data(), target.size());
  if (n < 0) return false;
  target.resize(static_cast<std::size_t>(n));
  return ::symlinkat(target.c_str(), to_dir, name.c_str()) == 0;
}

class Copier {
 public:
  Copier(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}

  Status run() {
    struct stat st {};
    if (::lstat(from_.c_str(), &st) != 0) return fail(from_, errno);
    if (!S_ISDIR(st.st_mode)) return fail(from_, ENOTDIR);
    if (::mkdir(to_.c_str(), 0700) != 0) return fail(to_, errno);
    Level root;
    root.from.fd = Fd(::open(from_.c_str(), kDirFlags));
    root.to.fd = Fd(::open(to_.c_str(), kDirFlags));
    if (!root.from.fd.open()) return fail(from_, errno);
    if (!root.to.fd.open()) return fail(to_, errno);
    root.mode = st.st_mode & 07777;
    if (!identify(root.from) || !identify(root.to) || !list(root.from.fd.get(), root.entries)) {
      record(from_, errno);
    }
    levels_.push_back(std::move(root));
    while (!levels_.empty()) {
      Level& top = levels_.back();
      if (top.entries.empty()) {
        if (!leave()) break;
        continue;
      }
      const std::string name = std::move(top.entries.back());
      top.entries.pop_back();
      copy_entry(name);
    }
    return error_.empty() ? Status(Done{}) : Status(Error{error_});
  }

 private:
  std::string path_of(const std::string& name) const {
    std::string p = from_;
    for (std::size_t i = 1; i < levels_.size(); ++i) p += "/" + levels_[i].name;
    return name.empty() ? p : p + "/" + name;
  }

  void record(const std::string& path, int err) {
    if (error_.empty()) error_ = path + ": " + Error::from_errno(err).description;
  }
  Status fail(const std::string& path, int err) {
    record(path, err);
    return Error{error_};
  }

  void copy_entry(const std::string& name) {
    Level& top = levels_.back();
    const int from = top.from.fd.get(), to = top.to.fd.get();
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) record(path_of(name), errno);
      return;
    }
    bool done = true;
    if (S_ISDIR(st.st_mode)) {
      descend(name, st.st_mode & 07777);
      return;
    } else if (S_ISREG(st.st_mode)) {
      done = copy_file(from, to, name);
    } else if (S_ISLNK(st.st_mode)) {
      done = copy_link(from, to, name, static_cast<std::size_t>(st.st_size));
    } else if (S_ISFIFO(st.st_mode)) {
#if HOOK_CHAIN_HAVE_MKFIFOAT
      done = ::mkfifoat(to, name.c_str(), st.st_mode & 07777) == 0;
#endif  // else left out, as sockets and devices are
    }
    if (!done) record(path_of(name), errno);
  }

  void descend(const std::string& name, mode_t mode) {
    Level& top = levels_.back();
    if (::mkdirat(top.to.fd.get(), name.c_str(), 0700) != 0) {
      record(path_of(name), errno);
      return;
    }
    Level level;
    level.name = name;
    level.mode = mode;
    level.from.fd = Fd(::openat(top.from.fd.get(), name.c_str(), kDirFlags));
    level.to.fd = Fd(::openat(top.to.fd.get(), name.c_str(), kDirFlags));
    if (!level.from.fd.open() || !level.to.fd.open() || !identify(level.from) ||
        !identify(level.to)) {
      record(path_of(name), errno);
      return;
    }
    if (!list(level.from.fd.get(), level.entries)) record(path_of(name), errno);
    top.from.fd.reset();
    top.to.fd.reset();
    levels_.push_back(std::move(level));
  }

  // Gives the copy of the deepest level its permission bits and goes back up to its parent;
  // false when the parent cannot be had again, or is not the directory that was left.
  bool leave() {
    Level done = std::move(levels_.back());
    levels_.pop_back();
    if (::fchmod(done.to.fd.get(), done.mode) != 0) record(path_of(done.name), errno);
    if (levels_.empty()) return true;
    Level& parent = levels_.back();
    for (auto [side, child] : {std::pair{&parent.from, &done.from}, {&parent.to, &done.to}}) {
      Fd up(::openat(child->fd.get(), "..", kDirFlags));
      struct stat st {};
      if (!up.open() || ::fstat(up.get(), &st) != 0 || st.st_dev != side->dev ||
          st.st_ino != side->ino) {
        record(path_of(""), up.open() ? EXDEV : errno);
        return false;
      }
      side->fd = std::move(up);
    }
    return true;
  }

  std::string from_, to_;
  std::vector<Level> levels_;
  std::string error_;
};

}  // namespace

Status copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  return Copier(from.native(), to.native()).run();
}

}  // namespace harness
