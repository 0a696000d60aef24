// The system layer on Windows.  Win32 has no directory-relative opens, so a Dir is its path, and
// every step checks what it reaches: handles are opened with FILE_FLAG_OPEN_REPARSE_POINT (a link
// or junction is opened as itself, never followed) and their attributes and file type checked
// before use.  Paths are wide throughout; text crosses as UTF-8.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>

#include "kiv/sys.hpp"

namespace kiv::sys {

namespace {

// Reads the calling thread's last error, so it must run before any other Win32 call can overwrite
// it. Code 0 is replaced by ERROR_GEN_FAILURE because an error_code of 0 would read as success.
std::error_code last_error() {
  const DWORD code = GetLastError();
  return {static_cast<int>(code != 0 ? code : ERROR_GEN_FAILURE), std::system_category()};
}

// The detour through char8_t makes fs::path decode the name as UTF-8; plain chars would be taken
// in the process's narrow code page, and names outside ASCII could come out wrong.
fs::path child(const fs::path& dir, std::string_view name) {
  const std::u8string text(name.begin(), name.end());
  return dir / fs::path(text);
}

std::int64_t filetime_ns(const FILETIME& time) {
  // 100-ns ticks since 1601-01-01, shifted to the Unix epoch.
  const std::int64_t ticks =
      (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // One second after the Unix epoch is tick 116444736010000000; less the offset that leaves
  // 10000000 ticks, and times 100 gives 1000000000 ns.
  return (ticks - 116444736000000000LL) * 100;
}

// A handle that cannot be queried gives a default Stat, whose kind is not regular, so
// open_regular() and open_lock_file() refuse it.
Stat stat_of(HANDLE handle) {
  Stat out;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return out;
  out.device = info.dwVolumeSerialNumber;
  out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.links = info.nNumberOfLinks;
  out.mtime_ns = filetime_ns(info.ftLastWriteTime);
  // BY_HANDLE_FILE_INFORMATION carries no change time, so the write time stands in: a change of
  // attributes alone does not show in ctime_ns.
  out.ctime_ns = out.mtime_ns;
  // The reparse test must come first: a junction or a link to a directory carries the directory
  // attribute too and would otherwise pass as a plain directory.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    out.kind = Kind::link;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    out.kind = Kind::directory;
  } else if (GetFileType(handle) == FILE_TYPE_DISK) {
    out.kind = Kind::regular;
  } else {
    out.kind = Kind::other;
  }
  return out;
}

// Opens the entry itself, never what a reparse point names; directories need backup semantics.
HANDLE open_entry(const fs::path& path, DWORD access, DWORD disposition) {
  // Sharing read, write and delete keeps kiv's own handle from barring other processes from the
  // file; in particular it can be renamed or deleted while open.
  return CreateFileW(
      path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      disposition,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool is_missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Writes all of `bytes` to `handle`; false, with GetLastError() telling why, when a write failed.
bool write_all(HANDLE handle, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile counts in a DWORD, so one call is given at most 1 GiB: a 3 GiB text takes at least
    // three rounds. Short writes are carried on from `done`.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 30));
    DWORD wrote = 0;
    if (!WriteFile(handle, bytes.data() + done, want, &wrote, nullptr)) return false;
    // A pipe in no-wait mode takes nothing while it is full and says so with success: wait for
    // the reader instead of spinning.
    if (wrote == 0) Sleep(1);
    done += wrote;
  }
  return true;
}

// What a path holds, checked through a handle; Kind::missing when nothing is there.
Stat stat_path(const fs::path& path, std::error_code& ec) {
  ec.clear();
  // Asking for the attributes alone lets the open succeed even where another process holds the
  // file without sharing it for reading.
  const HANDLE handle = open_entry(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) {
    // Nothing there is an answer and not an error: ec stays clear and the default Stat says
    // missing. Callers that need the entry must test for both.
    if (!is_missing(GetLastError())) ec = last_error();
    return Stat();
  }
  const Stat out = stat_of(handle);
  CloseHandle(handle);
  return out;
}

std::wstring wide(std::string_view text) {
  // MultiByteToWideChar fails on a length of 0, so empty text is answered before it is asked.
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // With an explicit length the count has no terminator in it: "HOME" gives 4, and the string is
  // exactly that long.
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // Length -1 makes the count include the terminator: 1 means empty text and 0 a failed
  // conversion, and both come back as an empty string.
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  // For two ASCII letters size is 3 and the string holds 2; the third byte written is the
  // terminator, which lands on the string's own.
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

// ---- File -------------------------------------------------------------------------------------

File::File(File&& other) noexcept : handle_(other.handle_), stat_(other.stat_) {
  // A null handle marks a File that owns nothing, so the moved-from object's destructor closes
  // nothing and the handle is closed once.
  other.handle_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close the handle it goes on to keep.
  if (this != &other) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = other.handle_;
    stat_ = other.stat_;
    other.handle_ = nullptr;
  }
  return *this;
}

File::~File() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

bool File::is_open() const {
  return handle_ != nullptr;
}

// Reads at most 1 GiB from `offset` and may return less than asked; 0 with ec untouched is the end
// of the file. ec is set on failure but not cleared on success, so the caller passes it in clear.
// On a synchronous handle such as this the read also moves the file position that read_some()
// uses.
std::size_t File::read_at(std::uint64_t offset, char* buffer, std::size_t size,
                          std::error_code& ec) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  // The offset is split into two 32-bit halves: 5 GiB (5368709120) becomes OffsetHigh 1 and Offset
  // 1073741824.
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 30));
  DWORD got = 0;
  if (!ReadFile(handle_, buffer, want, &got, &at)) {
    // With an OVERLAPPED offset, a read starting at or past the end fails with this code instead
    // of succeeding with 0 bytes, so it is turned back into a plain end.
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    ec = last_error();
    return 0;
  }
  return got;
}

std::size_t File::read_some(char* buffer, std::size_t size, std::error_code& ec) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 30));
  DWORD got = 0;
  if (!ReadFile(handle_, buffer, want, &got, nullptr)) {
    ec = last_error();
    return 0;
  }
  return got;
}

// ---- View --------------------------------------------------------------------------------------

View::View(View&& other) noexcept : copy_(std::move(other.copy_)) {
  // The pointer is taken afresh from the new copy_: a short string keeps its characters inside the
  // object, so the old pointer could name the moved-from View's storage.
  data_ = copy_.data();
  size_ = copy_.size();
  // The moved-from View points at an empty literal, so it still reads as valid empty content and
  // not through a stale pointer.
  other.data_ = "";
  other.size_ = 0;
}

View& View::operator=(View&& other) noexcept {
  copy_ = std::move(other.copy_);
  data_ = copy_.data();
  size_ = copy_.size();
  other.data_ = "";
  other.size_ = 0;
  return *this;
}

View::~View() = default;

// ---- Dir --------------------------------------------------------------------------------------

Dir::Dir(Dir&& other) noexcept : path_(std::move(other.path_)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  path_ = std::move(other.path_);
  return *this;
}

Dir::~Dir() = default;

// A Dir holds no handle here; an empty path is what a failed open_root() or sub() returns.
bool Dir::is_open() const {
  return !path_.empty();
}

// A root that is itself a link to a directory is accepted, since the link carries the directory
// attribute and the reparse attribute is not tested; sub() refuses such a link for the steps
// below.
Dir Dir::open_root(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    ec = last_error();
    return Dir();
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ec = Fault::not_directory;
    return Dir();
  }
  Dir dir;
  dir.path_ = path;
  return dir;
}

Dir Dir::sub(std::string_view name, std::error_code& ec) const {
  const fs::path path = child(path_, name);
  const Stat st = stat_path(path, ec);
  // ec is tested before the kind because a failed stat_path() also returns a default Stat, which
  // would be mistaken for a missing entry.
  if (ec) return Dir();
  if (st.kind == Kind::missing) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return Dir();
  }
  if (st.kind == Kind::link) {
    ec = Fault::symlink;
    return Dir();
  }
  if (st.kind != Kind::directory) {
    ec = Fault::not_directory;
    return Dir();
  }
  Dir dir;
  dir.path_ = path;
  return dir;
}

Dir Dir::make_sub(std::string_view name, std::error_code& ec) const {
  const fs::path path = child(path_, name);
  // The default security descriptor of a new directory under the user's profile gives access to
  // the user (and administrators) only, the counterpart of 0700.
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    ec = last_error();
    return Dir();
  }
  // An existing name counts as success so far, whatever it is; sub() then settles it, refusing a
  // file with not_directory and a link with symlink.
  return sub(name, ec);
}

Stat Dir::stat(std::string_view name, std::error_code& ec) const {
  return stat_path(child(path_, name), ec);
}

Stat Dir::self_stat(std::error_code& ec) const {
  return stat_path(path_, ec);
}

// The entry is opened first and judged through the open handle, so what is checked is what will be
// read, even if the name is given to another file meanwhile.
File Dir::open_regular(std::string_view name, std::error_code& ec) const {
  ec.clear();
  const fs::path path = child(path_, name);
  const HANDLE handle = open_entry(path, GENERIC_READ, OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) {
    ec = last_error();
    return File();
  }
  File file;
  file.handle_ = handle;
  file.stat_ = stat_of(handle);
  if (file.stat_.kind != Kind::regular) {
    ec = file.stat_.kind == Kind::link ? std::error_code(Fault::symlink)
                                       : std::error_code(Fault::not_regular);
    // The local `file` already owns the handle, and its destructor closes it on this path.
    return File();
  }
  return file;
}

// The view is backed by a private copy and not by a mapping, so later changes to the file do not
// show in it. The limit and the errors are those of read().
std::optional<View> Dir::view(std::string_view name, std::size_t limit, std::error_code& ec) const {
  auto content = read(name, limit, ec);
  if (!content) return std::nullopt;
  View view;
  view.copy_ = std::move(*content);
  // Set only after the move into copy_, since moving the string may change where its characters
  // lie.
  view.data_ = view.copy_.data();
  view.size_ = view.copy_.size();
  return view;
}

// Makes a new file or fails with file_exists; it never writes into an existing one. Others may
// read or delete the file while it is written, but not open it for writing.
std::error_code Dir::create(std::string_view name, std::string_view content, bool durable) const {
  const fs::path path = child(path_, name);
  const HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) {
      return std::make_error_code(std::errc::file_exists);
    }
    return last_error();
  }
  std::error_code ec;
  if (!write_all(handle, content)) ec = last_error();
  // ec is taken before CloseHandle, which could change the last error. The flush runs only when
  // the caller asked for durability and the write succeeded.
  if (!ec && durable && !FlushFileBuffers(handle)) ec = last_error();
  CloseHandle(handle);
  // A failed write or flush takes the file away again, so a partial one is not left under the name
  // and a retry does not meet file_exists.
  if (ec) DeleteFileW(path.c_str());
  return ec;
}

// A missing file is reported as no_such_file_or_directory, so callers can tell it from a refusal.
// DeleteFileW on a link to a file removes the link, not its target.
std::error_code Dir::remove(std::string_view name) const {
  const fs::path path = child(path_, name);
  if (!DeleteFileW(path.c_str())) {
    if (is_missing(GetLastError())) {
      return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return last_error();
  }
  return {};
}

std::error_code Dir::move(std::string_view name, const Dir& to, std::string_view new_name) const {
  // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing target: a claim never
  // overwrites.
  const fs::path from = child(path_, name);
  const fs::path target = child(to.path_, new_name);
  // Flags of 0 also leave out MOVEFILE_COPY_ALLOWED: a move to another volume fails instead of
  // becoming a copy and a delete, which would not be one step.
  if (!MoveFileExW(from.c_str(), target.c_str(), 0)) {
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
      return std::make_error_code(std::errc::file_exists);
    }
    if (is_missing(code)) return std::make_error_code(std::errc::no_such_file_or_directory);
    return last_error();
  }
  return {};
}

std::error_code Dir::replace(std::string_view name, std::string_view target) const {
  const fs::path from = child(path_, name);
  const fs::path to = child(path_, target);
  // Windows refuses to replace a file while any reader has it open, even one that shares it for
  // deletion as kiv's readers do.  Each reader holds it only for a moment, but with several of
  // them the moments follow each other closely: the replace is tried again for up to a second.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    if (GetLastError() != ERROR_ACCESS_DENIED && GetLastError() != ERROR_SHARING_VIOLATION) break;
    // Attempts run from 0 to 200: up to 201 tries with 200 pauses of 5 ms between them, 1 s in
    // all. Other errors end the loop at once.
    if (attempt == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return last_error();
}

// Names come in whatever order the file system gives them. On a failure midway, ec is set and the
// names found so far are still returned.
std::vector<std::string> Dir::list(std::error_code& ec) const {
  ec.clear();
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  const fs::path pattern = path_ / L"*";
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) ec = last_error();
    return names;
  }
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(found.cFileName));
  } while (FindNextFileW(search, &found));
  // The loop ends the same way at the last entry and on an error; only the code tells them apart,
  // and it must be read before FindClose can change it.
  if (GetLastError() != ERROR_NO_MORE_FILES) ec = last_error();
  FindClose(search);
  return names;
}

// Goes through sub(), so a link or a file in the place of the directory is refused before `name`
// is opened.
File Dir::open_regular_below(std::string_view sub, std::string_view name,
                             std::error_code& ec) const {
  const Dir below = this->sub(sub, ec);
  if (ec) return File();
  return below.open_regular(name, ec);
}

// A missing `sub` is no error here: ERROR_PATH_NOT_FOUND counts as missing, so the result is
// Kind::missing with ec clear.
Stat Dir::stat_below(std::string_view sub, std::string_view leaf, std::error_code& ec) const {
  return stat_path(child(child(path_, sub), leaf), ec);
}

// ---- Lock -------------------------------------------------------------------------------------

Lock::Lock(Lock&& other) noexcept : handle_(other.handle_) {
  other.handle_ = nullptr;
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Lock::~Lock() {
  if (handle_ != nullptr) CloseHandle(handle_);  // closing the handle drops the lock
}

// True once the lock file is open: after open_file() that is already so before try_take() has
// locked it. After create_held() it does mean that the lock is taken.
bool Lock::held() const {
  return handle_ != nullptr;
}

namespace {

// Returns null on failure, not INVALID_HANDLE_VALUE, to match the empty state of Lock. ec is set
// only on failure. Delete sharing is what lets create_held() rename the file and
// remove_and_release() delete it while the handle is open.
HANDLE open_lock_file(const fs::path& path, DWORD disposition, std::error_code& ec) {
  const HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      ec = std::make_error_code(std::errc::file_exists);
    } else if (is_missing(code)) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
      ec = last_error();
    }
    return nullptr;
  }
  const Stat st = stat_of(handle);
  if (st.kind != Kind::regular) {
    ec = st.kind == Kind::link ? std::error_code(Fault::symlink) : Fault::not_regular;
    // No Lock owns the handle yet, so it is closed here by hand.
    CloseHandle(handle);
    return nullptr;
  }
  return handle;
}

// Locks one byte at offset 0 without waiting. A lock may lie past the end of a file, so an empty
// lock file serves, and processes exclude each other because they ask for the same byte.
bool try_lock(HANDLE handle) {
  OVERLAPPED whole{};
  return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole);
}

}  // namespace

// Opens the file without locking it; try_take() is the next step. On failure the Lock comes back
// empty with ec set.
Lock Lock::open_file(const Dir& dir, std::string_view name, bool create, std::error_code& ec) {
  Lock lock;
  lock.handle_ = open_lock_file(child(dir.path_, name), create ? OPEN_ALWAYS : OPEN_EXISTING, ec);
  return lock;
}

std::error_code Lock::try_take() {
  if (try_lock(handle_)) return {};
  // Only a lock violation means that someone else has the lock; other failures keep their system
  // code, so callers do not wait on an error that will not pass.
  return GetLastError() == ERROR_LOCK_VIOLATION ? std::error_code(Fault::lock_busy) : last_error();
}

// The file is created and locked under `scratch` and only then moved to `name`, so nobody finds
// `name` there unlocked. The move never overwrites, so of several processes racing for `name` one
// wins and the others get file_exists.
Lock Lock::create_held(const Dir& dir, std::string_view scratch, std::string_view name,
                       std::error_code& ec) {
  ec.clear();
  Lock lock;
  const fs::path scratch_path = child(dir.path_, scratch);
  lock.handle_ = open_lock_file(scratch_path, CREATE_NEW, ec);
  if (lock.handle_ == nullptr) return Lock();
  if (!try_lock(lock.handle_)) {
    ec = last_error();
    CloseHandle(lock.handle_);
    lock.handle_ = nullptr;
    DeleteFileW(scratch_path.c_str());
    return Lock();
  }
  ec = dir.move(scratch, dir, name);
  if (ec) {
    // The race was lost or the move failed: the scratch file is dropped, so that CREATE_NEW does
    // not trip over it next time.
    CloseHandle(lock.handle_);
    lock.handle_ = nullptr;
    DeleteFileW(scratch_path.c_str());
    return Lock();
  }
  return lock;
}

void Lock::remove_and_release(const Dir& dir, std::string_view name) {
  if (handle_ == nullptr) return;
  // The handle was opened with FILE_SHARE_DELETE, so the name can go while the lock is held.
  (void)dir.remove(name);
  // Released only after the name is gone; the other way round, another process could take the lock
  // in between and then have its file deleted.
  CloseHandle(handle_);
  handle_ = nullptr;
}

// ---- The process ------------------------------------------------------------------------------

long read_stdin(char* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 30));
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, want, &got, nullptr)) {
    // A pipe whose writer has gone reads as its end.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  // The 1 GiB cap also keeps the count within long, which has 32 bits on Windows: 1073741824 is
  // below 2147483647.
  return static_cast<long>(got);
}

// Only 2 selects stderr; every other number goes to stdout. WriteFile bypasses the C runtime's
// buffers, so text left in those can come out later than this.
bool write_fd(int which, std::string_view bytes) {
  return write_all(GetStdHandle(which == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), bytes);
}

std::optional<std::string> env_text(const char* name) {
  const wchar_t* value = _wgetenv(wide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return narrow(value);
}

// Unlike env_text(), an empty value counts as unset, and the wide text goes straight into the path
// without a round trip through UTF-8.
std::optional<fs::path> env_path(const char* name) {
  const wchar_t* value = _wgetenv(wide(name).c_str());
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return fs::path(value);
}

std::uint64_t process_id() {
  return GetCurrentProcessId();
}

std::size_t usable_cores() {
  // hardware_concurrency() may return 0 when the number is unknown; callers get at least 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Windows' threads run on the stacks the system gives them.
struct ThreadStacks::State {};

ThreadStacks::ThreadStacks() : state_(new State) {}
ThreadStacks::~ThreadStacks() = default;

// `job` is a reference, not a copy: the caller's function must outlive the Threads object and its
// joins.
struct Threads::State {
  const std::function<void(std::size_t)>& job;
  std::vector<std::thread> threads;
};

Threads::Threads(std::size_t most, ThreadStacks&, const std::function<void(std::size_t)>& job)
    : state_(new State{job, {}}) {
  // Room for `most` threads is reserved up front, so start() need not grow the vector until more
  // than that many have been started.
  state_->threads.reserve(most);
}

Threads::~Threads() {
  // Destroying a std::thread that is still joinable ends the program, so the destructor blocks
  // until each started job has returned.
  for (std::thread& thread : state_->threads) thread.join();
}

bool Threads::start(std::size_t k) {
  try {
    // std::cref hands each thread the shared function; without it std::thread would copy it. If
    // the thread cannot be created the vector is unchanged, and false tells the caller that job k
    // is not running.
    state_->threads.emplace_back(std::cref(state_->job), k);
    return true;
  } catch (const std::exception&) {  // std::system_error, or std::bad_alloc
    return false;
  }
}

std::int64_t wall_clock_ns() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // Shares its conversion with file times, so the result can be compared directly with Stat's
  // mtime_ns.
  return filetime_ns(now);
}

void prepare_process() {
  // Bodies and documents pass through byte for byte; no CRLF translation.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace kiv::sys
