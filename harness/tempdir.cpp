// Temporary directories.  The name is drawn fresh for every attempt and the directory created
// with mkdir, which fails on an existing name, so concurrent callers never share one.  Creation
// and registration are one step as far as an interrupt can tell, like a child's start.
#include "harness/tempdir.hpp"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "harness/capture.hpp"
#include "harness/detail/file.hpp"
#include "harness/detail/live.hpp"
#include "harness/detail/rerun.hpp"
#include "harness/fs.hpp"
#include "harness/remove_tree.hpp"
#include "harness/text.hpp"
#include "harness/warn.hpp"

namespace harness {
namespace fs = std::filesystem;

namespace {

// Collisions among 62^6 names are rare; this many in a row means something else is wrong.
constexpr int kMaxAttempts = 1 << 16;

std::string random_name(std::mt19937_64& rng) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kChars[pick(rng)];
  return name;
}

// Creates `p` for its owner alone.  Returns whether it was created; false without an error when
// the name is taken.
bool make_private_dir(const fs::path& p, std::error_code& ec) {
#ifdef _WIN32
  return fs::create_directory(p, ec);
#else
  if (::mkdir(p.c_str(), 0700) != 0) {
    if (errno != EEXIST) ec = std::error_code(errno, std::generic_category());
    return false;
  }
  // A umask can only take permissions away; one that took the owner's would make the sandbox
  // unusable, so the mode is set as well.
  ::chmod(p.c_str(), 0700);
  return true;
#endif
}

// Why the system's temporary directory cannot be had.  libc++ calls every one that is no
// directory "Not a directory", a missing one too; the error stat() gives for the path the
// variables name is the system's own, whichever C++ library this is built with.
std::error_code no_temp_dir(std::error_code ec) {
#ifndef _WIN32
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {  // both libraries' order
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    struct stat st;
    if (*value == '\0') return std::make_error_code(std::errc::no_such_file_or_directory);
    if (::stat(value, &st) != 0) return {errno, std::generic_category()};
    break;
  }
#endif
  return ec;
}

}  // namespace

struct TempDir::Held {
  live::Sandbox live;
  std::optional<detail::FileIdentity> made;  // unknown if it could not be read
};

TempDir::TempDir(fs::path p)
    : path_(std::move(p)),
      held_(std::make_unique<Held>(Held{live::Sandbox(path_), std::nullopt})),
      unwinding_(std::uncaught_exceptions()) {
  if (detail::Reruns* reruns = detail::current_reruns()) reruns->sandbox_made(path_);
  if (auto made = detail::identity_of(path_)) held_->made = made.value();
}

Result<TempDir> TempDir::create_in(const fs::path& parent) {
  std::error_code ec;
  const fs::path base = fs::absolute(parent, ec);
  if (ec) return Error::from_code(ec);
  std::random_device seed;
  std::mt19937_64 rng((std::uint64_t{seed()} << 32) ^ seed());
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    fs::path candidate = base / random_name(rng);
    auto creating = live::starting();
    if (make_private_dir(candidate, ec)) return TempDir(std::move(candidate));
    if (ec) return Error::from_code(ec);
  }
  return Error{"too many temporary files exist"};
}

Result<TempDir> TempDir::create() {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return Error::from_code(no_temp_dir(ec));
  return create_in(dir);
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)), held_(std::move(other.held_)), unwinding_(other.unwinding_) {
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    held_ = std::move(other.held_);
    unwinding_ = other.unwinding_;
    other.path_.clear();
  }
  return *this;
}

void remove_sandbox(const std::filesystem::path& path) noexcept {
  const Status removed = remove_tree(path);
  if (!removed.ok()) {
    warn("could not remove sandbox " + shown_name(path_to_utf8(path)) + ": " +
         shown_name(removed.error().description));
  }
}

TempDir::~TempDir() {
  if (!path_.empty() && keep_failed_sandboxes() && std::uncaught_exceptions() > unwinding_) {
    held_->live.keep();
    log("sandbox kept: " + shown_name(path_to_utf8(path_)));
    if (detail::Reruns* reruns = detail::current_reruns()) {
      for (const std::string& line : reruns->sandbox_kept(path_)) log(line);
    }
    return;
  }
  remove();
}

// A tool may rename its sandbox away or put something else in its place; what it moved is out
// of the suite's reach, so the user hears of it, but the tool's verdict is not the suite's to
// change for it.
void TempDir::warn_if_not_the_one_made() const {
  std::optional<Error> gone;
  bool replaced = false;
  live::unless_interrupted([&] {
    const auto now = detail::identity_of(path_);
    if (!now) gone = now.error();
    replaced = now && held_->made && now.value() != *held_->made;
  });
  if (!gone && !replaced) return;
  std::string warning(current_test_name());
  if (!warning.empty()) warning += ": ";
  warning += "sandbox " + shown_name(path_to_utf8(path_));
  if (gone) {
    warning += " is gone (" + gone->description + "): something moved or removed it";
  } else {
    warning +=
        " is no longer the directory the suite made: something moved it and put another entry "
        "in its place, which is removed";
  }
  warn(warning);
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  warn_if_not_the_one_made();
  // Removed before it leaves the registry: an interrupt meanwhile removes it too, which is
  // harmless, rather than not at all.
  remove_sandbox(path_);
  held_->live.release();
  if (detail::Reruns* reruns = detail::current_reruns()) reruns->sandbox_removed(path_);
  path_.clear();
}

}  // namespace harness
