// File-system steps over std::filesystem, with the whole-file reads and writes of each system in
// detail/file.hpp.  Whole-file writes use C stdio because it reports the system's errno, which
// iostreams do not.
#include "harness/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <optional>
#include <vector>

#include "harness/capture.hpp"
#include "harness/detail/file.hpp"
#include "harness/facts.hpp"
#include "harness/process.hpp"
#include "harness/text.hpp"

namespace harness {
namespace fs = std::filesystem;

bool path_exists(const fs::path& p) {
  note_path_looked_at(p);  // what is there shows beside a check that fails on the answer
  std::error_code ec;
  const fs::file_status status = fs::status(p, ec);
  // Not found (ENOENT, ENOTDIR: a dangling link among them) is an answer; any other error is
  // none, and the verdict "absent" alone would hide it.
  if (ec && status.type() == fs::file_type::none) {
    log("existence check of " + quoted(p) + " met: " + ec.message() + "; counted as absent");
  }
  return fs::exists(status);
}

Status create_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Error::from_code(ec);
  return Done{};
}

Status write_file(const fs::path& p, std::string_view bytes) {
  errno = 0;
  detail::File f = detail::open_for_writing(p);
  if (!f) return Error::from_errno(errno);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
    return Error::from_errno(errno);
  }
  if (std::fclose(f.release()) != 0) return Error::from_errno(errno);
  return Done{};
}

Result<std::string> read_file(const fs::path& p) {
  return detail::read_regular_file(p, kKeptStreamBytes);
}

Result<std::string> read_text_file(const fs::path& p) {
  auto content = read_file(p);
  if (content.ok() && !is_valid_utf8(content.value())) {
    return Error{"stream did not contain valid UTF-8"};
  }
  return content;
}

Result<std::vector<std::string>> list_directory(const fs::path& p) {
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  if (ec) return Error::from_code(ec);
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(path_to_utf8(it->path().filename()));
  }
  return names;
}

namespace {

// The most links one resolution follows, as Linux's own bound (ELOOP).
constexpr int kMaxLinks = 40;

// Where the absolute path `p` leads, each link on the way followed, a missing entry taken as it
// is; nothing when the links loop or cannot be read.
std::optional<fs::path> resolve(const fs::path& p) {
  const fs::path relative = p.relative_path();
  std::vector<fs::path> todo(relative.begin(), relative.end());
  std::reverse(todo.begin(), todo.end());
  fs::path at = p.root_path();
  for (int links = 0; !todo.empty();) {
    const fs::path name = std::move(todo.back());
    todo.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / name;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(next, ec))) {
      at = next;
      continue;
    }
    const fs::path target = fs::read_symlink(next, ec);
    if (ec || ++links > kMaxLinks) return std::nullopt;
    const fs::path onward = target.relative_path();
    todo.insert(todo.end(), std::make_reverse_iterator(onward.end()),
                std::make_reverse_iterator(onward.begin()));
    if (target.has_root_path()) at = target.root_path();
  }
  return at;
}

bool is_below(const fs::path& p, const fs::path& root) {
  const fs::path rest = p.lexically_relative(root);
  return !rest.empty() && *rest.begin() != "..";
}

}  // namespace

Status stays_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path home = fs::canonical(root, ec);
  if (ec) return Done{};
  fs::path way = root;
  for (const fs::path& name : path.lexically_relative(root)) {
    way /= name;
    if (!fs::is_symlink(fs::symlink_status(way, ec))) continue;
    const std::optional<fs::path> target = resolve(fs::absolute(way, ec));
    if (target && !is_below(*target, home)) {
      return Error{quoted(way) + " is a symbolic link to " + quoted(*target) + ", outside " +
                   quoted(root)};
    }
  }
  return Done{};
}

std::string path_to_utf8(const fs::path& p) {
  const std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

std::string quoted(const fs::path& p) {
  return "'" + shown_name(path_to_utf8(p)) + "'";
}

namespace detail {

Error file_too_large(std::uintmax_t size, std::size_t bound) {
  const std::string found = size > 0 ? std::to_string(size) : "more than " + std::to_string(bound);
  return Error{Error::from_errno(EFBIG).description + " (" + found + " bytes; at most " +
               std::to_string(bound) + " are read)"};
}

}  // namespace detail

}  // namespace harness
