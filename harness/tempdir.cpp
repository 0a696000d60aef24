// Temporary directories.  The name is drawn fresh for every attempt and the directory created
// with mkdir, which fails on an existing name, so concurrent callers never share one.
#include "harness/tempdir.hpp"

#include <random>
#include <string>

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

}  // namespace

Result<TempDir> TempDir::create_in(const fs::path& parent) {
  std::error_code ec;
  const fs::path base = fs::absolute(parent, ec);
  if (ec) return Error::from_code(ec);
  std::random_device seed;
  std::mt19937_64 rng((std::uint64_t{seed()} << 32) ^ seed());
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    fs::path candidate = base / random_name(rng);
    if (fs::create_directory(candidate, ec)) return TempDir(std::move(candidate));
    if (ec) return Error::from_code(ec);
    // create_directory() returns false without an error when the name is taken: draw again.
  }
  return Error{"too many temporary files exist"};
}

Result<TempDir> TempDir::create() {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return Error::from_code(ec);
  return create_in(dir);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  remove();
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;  // whatever the system refuses to remove stays behind
  fs::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace harness
