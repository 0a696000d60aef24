// remove_tree on POSIX: a depth-first walk with openat/unlinkat that keeps one directory open at a
// time.  Going down, the parent's descriptor is closed; coming back up, the parent is opened again
// through "..", and checked to be the directory that was left (same device and inode), so that a
// tree moved during the walk can never lead it outside.  The names still to remove are kept for
// every level, in memory, so depth costs no descriptors.  Under a low descriptor limit the other
// threads' runs may hold every descriptor for a moment; an open that finds none waits for one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness/fs.hpp"
#include "harness/posix/fd.hpp"
#include "harness/remove_tree.hpp"

namespace harness {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Calls `open` until it gives a descriptor or fails for another reason than the process (or the
// system) having none left, for at most a few seconds.
template <class Open>
int when_a_descriptor_is_free(Open open) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{5};
  for (;;) {
    const int fd = open();
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) ||
        std::chrono::steady_clock::now() >= give_up) {
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{2});
  }
}

int open_dir(const char* path) {
  return when_a_descriptor_is_free([&] { return ::open(path, kDirFlags); });
}

int open_dir_at(int dir, const char* name) {
  return when_a_descriptor_is_free([&] { return ::openat(dir, name, kDirFlags); });
}

struct Level {
  Fd fd;             // open for the deepest level only
  std::string name;  // its name in the parent; empty for the root
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> entries;  // still to remove
  bool opened_up = false;            // owner permissions already given back once
};

class Remover {
 public:
  explicit Remover(std::string root) : root_(std::move(root)) {}

  Status run() {
    struct stat st {};
    if (::lstat(root_.c_str(), &st) != 0) return errno == ENOENT ? Status(Done{}) : fail(errno);
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(root_.c_str()) != 0 && errno != ENOENT) return fail(errno);
      return Done{};
    }
    int fd = open_dir(root_.c_str());
    if (fd < 0 && (errno == EACCES || errno == EPERM) &&
        ::chmod(root_.c_str(), (st.st_mode & 07777) | S_IRWXU) == 0) {
      fd = open_dir(root_.c_str());
    }
    if (fd < 0) return errno == ENOENT ? Status(Done{}) : fail(errno);
    enter(Fd(fd), "");

    while (!levels_.empty()) {
      Level& top = levels_.back();
      if (!top.entries.empty()) {
        std::string name = std::move(top.entries.back());
        top.entries.pop_back();
        remove_entry(name);
        continue;
      }
      if (levels_.size() == 1) {
        levels_.clear();
        if (::rmdir(root_.c_str()) != 0 && errno != ENOENT) record("", errno);
        break;
      }
      if (!leave()) break;
    }
    return result();
  }

 private:
  // The path of `name` in the deepest level, for error reports only: it costs the depth, so
  // building it at every level would make a deep tree's removal cost the square of its depth.
  std::string path_of(const std::string& name) const {
    std::string p = root_;
    for (std::size_t i = 1; i < levels_.size(); ++i) p += "/" + levels_[i].name;
    return name.empty() ? p : p + "/" + name;
  }

  // Keeps the first error, with the path of `name` in the deepest level.
  void record(const std::string& name, int err) {
    if (error_.empty()) error_ = path_of(name) + ": " + Error::from_errno(err).description;
  }
  Status fail(int err) {
    record("", err);
    return result();
  }
  Status result() const {
    if (error_.empty()) return Done{};
    return Error{error_};
  }

  // Gives the owner of the deepest level read, write and search permission, once per level.
  bool open_up(Level& level) {
    if (level.opened_up) return false;
    level.opened_up = true;
    struct stat st {};
    return ::fstat(level.fd.get(), &st) == 0 &&
           ::fchmod(level.fd.get(), (st.st_mode & 07777) | S_IRWXU) == 0;
  }

  // Reads the names in the directory open on `fd` through a copy of the descriptor; false, with
  // errno set, when they cannot all be read.
  static bool list(int fd, std::vector<std::string>& names) {
    const int copy = when_a_descriptor_is_free([fd] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      const int err = errno;
      ::close(copy);
      errno = err;
      return false;
    }
    ::rewinddir(dir);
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

  // Makes the directory open on `fd` the deepest level, with the names in it.  The parent's
  // descriptor is closed, so that only this one stays open.  A directory that cannot be listed
  // is still entered, so that the walk comes back up through it and goes on with the rest.
  void enter(Fd fd, std::string name) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      record(name, errno);
      return;
    }
    Level level;
    level.name = std::move(name);
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    if (!levels_.empty()) levels_.back().fd.reset();
    const bool listed = list(fd.get(), level.entries);
    const int err = errno;
    level.fd = std::move(fd);
    levels_.push_back(std::move(level));
    if (!listed) record("", err);
  }

  void remove_entry(const std::string& name) {
    Level& top = levels_.back();
    for (int attempt = 0;; ++attempt) {
      if (::unlinkat(top.fd.get(), name.c_str(), 0) == 0 || errno == ENOENT) return;
      const int err = errno;
      if (err == EISDIR || (err == EPERM && is_directory(top, name))) {
        descend(name);
        return;
      }
      if ((err == EACCES || err == EPERM) && attempt == 0 && open_up(top)) continue;
      record(name, err);
      return;
    }
  }

  static bool is_directory(const Level& level, const std::string& name) {
    struct stat st {};
    return ::fstatat(level.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
  }

  void descend(const std::string& name) {
    Level& top = levels_.back();
    int fd = open_dir_at(top.fd.get(), name.c_str());
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
      // No search permission on the parent, or no read permission on the directory itself.
      open_up(top);
      struct stat st {};
      if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        ::fchmodat(top.fd.get(), name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0);
      }
      fd = open_dir_at(top.fd.get(), name.c_str());
    }
    if (fd < 0) {
      if (errno != ENOENT) record(name, errno);
      return;
    }
    enter(Fd(fd), name);
  }

  // Back up from an emptied level to its parent, which then removes it.
  bool leave() {
    Level& top = levels_.back();
    const Level& parent = levels_[levels_.size() - 2];
    Fd up(open_dir_at(top.fd.get(), ".."));
    struct stat st {};
    if (!up.open() || ::fstat(up.get(), &st) != 0) {
      record("", errno);
      return false;
    }
    if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
      // Someone moved the tree while it was being removed: stop rather than go astray.
      record("", ESTALE);
      return false;
    }
    const std::string name = std::move(top.name);
    levels_.pop_back();
    Level& back = levels_.back();
    back.fd = std::move(up);
    for (int attempt = 0;; ++attempt) {
      if (::unlinkat(back.fd.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) break;
      const int err = errno;
      if ((err == EACCES || err == EPERM) && attempt == 0 && open_up(back)) continue;
      record(name, err);
      break;
    }
    return true;
  }

  std::string root_;
  std::vector<Level> levels_;
  std::string error_;
};

}  // namespace

Status remove_tree(const std::filesystem::path& path) {
  return Remover(path.native()).run();
}

}  // namespace harness
