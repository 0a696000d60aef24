// The system layer on POSIX: every entry below the data root is reached through openat() from its
// directory's descriptor with O_NOFOLLOW, so a link swapped in anywhere on the way is never
// followed; files are opened with O_NONBLOCK and checked with fstat() before a byte is read.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include "kiv/sys.hpp"
#include "system_facilities.hpp"
#if HOOK_CHAIN_HAVE_OPENAT2
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace kiv::sys {

namespace {

std::error_code last_error() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

std::string component(std::string_view name) {
  return std::string(name);
}

Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::regular;
  if (S_ISDIR(mode)) return Kind::directory;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Stat to_stat(const struct stat& st) {
#if HOOK_CHAIN_HAVE_ST_MTIM
  const struct timespec& mtime = st.st_mtim;
  const struct timespec& ctime = st.st_ctim;
#else  // Apple and the BSDs before POSIX named them
  const struct timespec& mtime = st.st_mtimespec;
  const struct timespec& ctime = st.st_ctimespec;
#endif
  Stat out;
  out.kind = kind_of(st.st_mode);
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  out.mtime_ns = nanoseconds(mtime);
  out.ctime_ns = nanoseconds(ctime);
  return out;
}

// Why an open with O_NOFOLLOW (and O_DIRECTORY where asked) failed, in kiv's words where the
// system's would mislead: ELOOP means a link, ENOTDIR a non-directory at the last step.
std::error_code open_failure(int dir_fd, const std::string& name, bool want_directory) {
  const int saved = errno;
  // Nothing is there: with O_NOFOLLOW even a dangling link would have given ELOOP.
  if (saved == ENOENT) return {ENOENT, std::generic_category()};
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Fault::symlink;
    if (want_directory && !S_ISDIR(st.st_mode)) return Fault::not_directory;
    if (!want_directory && !S_ISREG(st.st_mode)) return Fault::not_regular;
  }
  return {saved != 0 ? saved : EIO, std::generic_category()};
}

// Makes a file's data durable.  fdatasync skips the times nobody reads back; on Apple, fsync only
// hands the data to the drive, whose cache may lose it, and F_FULLFSYNC is what flushes it.
bool sync_data(int fd) {
#if HOOK_CHAIN_HAVE_F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;  // not every file system can: fsync then
#endif
#if HOOK_CHAIN_HAVE_FDATASYNC
  return ::fdatasync(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Writes all of `bytes` to `fd`; false, with errno telling why, when a write failed.  A
// descriptor left non-blocking by whoever made it (a host's stdout pipe) is waited on until it
// takes more, as a blocking one would be: a full pipe is a slow reader, not a failure.
bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

// ---- File -------------------------------------------------------------------------------------

File::File(File&& other) noexcept : fd_(other.fd_), stat_(other.stat_) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    fd_ = other.fd_;
    stat_ = other.stat_;
    other.fd_ = -1;
  }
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

Dir::Dir(Dir&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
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

File Dir::open_regular(std::string_view name, std::error_code& ec) const {
  ec.clear();
  const std::string entry = component(name);
  File file;
  file.fd_ = ::openat(fd_, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file.fd_ < 0) {
    ec = open_failure(fd_, entry, false);
    return File();
  }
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
  File file;
  file.fd_ = static_cast<int>(::syscall(SYS_openat2, fd_, entry.c_str(), &how, sizeof how));
  if (file.fd_ >= 0) {
    struct stat st;
    if (::fstat(file.fd_, &st) != 0) {
      ec = last_error();
      return File();
    }
    if (!S_ISREG(st.st_mode)) {
      ec = Fault::not_regular;
      return File();
    }
    // Reads of a regular file never block and never give EAGAIN, so O_NONBLOCK may stay.
    file.stat_ = to_stat(st);
    return file;
  }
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

// ---- Lock -------------------------------------------------------------------------------------

Lock::Lock(Lock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() {
  close_quietly(fd_);  // closing the descriptor drops the lock
}

bool Lock::held() const {
  return fd_ >= 0;
}

namespace {

// Opens a lock file: never through a link, never blocking on a FIFO, only a regular file.
int open_lock_file(int dir_fd, const std::string& name, int create_flags, std::error_code& ec) {
  const int fd = ::openat(dir_fd, name.c_str(),
                          O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | create_flags, 0600);
  if (fd < 0) {
    ec = open_failure(dir_fd, name, false);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ec = Fault::not_regular;
    ::close(fd);
    return -1;
  }
  return fd;
}

bool try_flock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

Lock Lock::acquire(const Dir& dir, std::string_view name, std::chrono::milliseconds wait,
                   std::error_code& ec) {
  ec.clear();
  Lock lock;
  lock.fd_ = open_lock_file(dir.fd_, component(name), O_CREAT, ec);
  if (lock.fd_ < 0) return Lock();
  const auto give_up = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (!try_flock(lock.fd_)) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) {
      ec = errno == EWOULDBLOCK ? std::error_code(Fault::lock_busy) : last_error();
      return Lock();
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return lock;
}

Lock Lock::take_existing(const Dir& dir, std::string_view name, std::error_code& ec) {
  ec.clear();
  Lock lock;
  lock.fd_ = open_lock_file(dir.fd_, component(name), 0, ec);
  if (lock.fd_ < 0) return Lock();
  if (!try_flock(lock.fd_)) {
    ec = errno == EWOULDBLOCK ? std::error_code(Fault::lock_busy) : last_error();
    return Lock();
  }
  return lock;
}

Lock Lock::create_held(const Dir& dir, std::string_view scratch, std::string_view name,
                       std::error_code& ec) {
  ec.clear();
  Lock lock;
  const std::string scratch_entry = component(scratch);
  lock.fd_ = open_lock_file(dir.fd_, scratch_entry, O_CREAT | O_EXCL, ec);
  if (lock.fd_ < 0) return Lock();
  if (!try_flock(lock.fd_)) {
    ec = last_error();
    ::unlinkat(dir.fd_, scratch_entry.c_str(), 0);
    return Lock();
  }
  ec = dir.move(scratch, dir, name);
  if (ec) {
    ::unlinkat(dir.fd_, scratch_entry.c_str(), 0);
    return Lock();
  }
  return lock;
}

void Lock::remove_and_release(const Dir& dir, std::string_view name) {
  if (fd_ < 0) return;
  (void)dir.remove(name);
  close_quietly(fd_);
  fd_ = -1;
}

// ---- The process ------------------------------------------------------------------------------

long read_stdin(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(0, buffer, size);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

bool write_fd(int which, std::string_view bytes) {
  return write_all(which, bytes);
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

std::uint64_t process_id() {
  return static_cast<std::uint64_t>(::getpid());
}

std::size_t usable_cores() {
#if HOOK_CHAIN_HAVE_SCHED_GETAFFINITY
  cpu_set_t cores;
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) {
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cores)));
  }
#endif
  // The cores online, which a process confined to fewer over-counts: one thread too many a core
  // costs a thread's start, nothing else.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Every thread's stack is a slice of one mapping, made once for all the threads of a pass, with an
// inaccessible guard below each slice, so that a thread that overflows its stack faults at once
// instead of writing into its neighbour's.  A mapping of its own for each thread would be made,
// guarded, given back at the thread's end and unmapped one by one, and each of those steps but the
// first stops every core that runs another of the process's threads to flush its TLB; here the
// guards are set before any thread starts, while the calling thread is the only one.
struct Threads::State {
  // Ample for a stat or a read of a perch and its JSON scan, which keeps its state on the heap.
  static constexpr std::size_t kStackBytes = 256 * 1024;
  // A guard and each slice start on a page, where pages are as large as 16 KiB (Apple's arm64).
  static constexpr std::size_t kGuardBytes = 16 * 1024;
  static constexpr std::size_t kSliceBytes = kGuardBytes + kStackBytes;
  struct Thread {
    State* owner = nullptr;
    std::size_t k = 0;
    pthread_t id{};
    bool running = false;
  };
  // The stacks' mapping, unmapped once every thread is joined.
  struct Stacks {
    char* base = nullptr;
    std::size_t bytes = 0;
    Stacks() = default;
    Stacks(const Stacks&) = delete;
    Stacks& operator=(const Stacks&) = delete;
    ~Stacks() {
      if (base != nullptr) ::munmap(base, bytes);
    }
    // Maps `count` slices, each with its guard at its low end (stacks grow down); false, with
    // nothing mapped, when the system refuses.
    bool map(std::size_t count) {
      const std::size_t want = count * kSliceBytes;
      int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_STACK
      flags |= MAP_STACK;
#endif
      void* mapped = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, flags, -1, 0);
      if (mapped == MAP_FAILED) return false;
      base = static_cast<char*>(mapped);
      bytes = want;
      for (std::size_t slice = 0; slice < count; ++slice) {
        if (::mprotect(base + slice * kSliceBytes, kGuardBytes, PROT_NONE) != 0) {
          ::munmap(base, bytes);
          base = nullptr;
          return false;
        }
      }
      return true;
    }
    // The usable stack of slice `slice`, above its guard.
    char* stack(std::size_t slice) const {
      return base + slice * kSliceBytes + kGuardBytes;
    }
  };

  static void* run(void* arg) {
    const Thread& thread = *static_cast<Thread*>(arg);
    thread.owner->job(thread.k);
    return nullptr;
  }

  // Starts `thread` on slice `slice`; false when any step of it fails.
  bool launch(Thread& thread, std::size_t slice) {
    if (stacks.base == nullptr) return false;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    const bool ready = ::pthread_attr_setstack(&attr, stacks.stack(slice), kStackBytes) == 0;
    thread.running = ready && ::pthread_create(&thread.id, &attr, run, &thread) == 0;
    ::pthread_attr_destroy(&attr);
    return thread.running;
  }

  const std::function<void(std::size_t)>& job;
  std::vector<Thread> threads;
  Stacks stacks;
};

Threads::Threads(std::size_t most, const std::function<void(std::size_t)>& job)
    : state_(new State{job, std::vector<State::Thread>(most), {}}) {
  if (most > 1) (void)state_->stacks.map(most - 1);
}

Threads::~Threads() {
  for (State::Thread& thread : state_->threads) {
    if (thread.running) ::pthread_join(thread.id, nullptr);
  }
}

bool Threads::start(std::size_t k) {
  State::Thread& thread = state_->threads[k];
  thread.owner = state_.get();
  thread.k = k;
  return state_->launch(thread, k - 1);
}

std::int64_t wall_clock_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void prepare_process() {
  // A host that stops reading must see a failed write (and kiv exit 0), not a killed hook.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kiv::sys
