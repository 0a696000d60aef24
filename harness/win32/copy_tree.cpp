// copy_tree on Windows: std::filesystem with a stack of directories still to copy (no recursion,
// so depth costs no call stack).  A symbolic link or junction is copied as a link, never followed;
// Windows has no named pipes in a directory tree to meet.
#include <system_error>
#include <utility>
#include <vector>

#include "harness/copy_tree.hpp"
#include "harness/fs.hpp"

namespace harness {
namespace fs = std::filesystem;

Status copy_tree(const fs::path& from, const fs::path& to) {
  std::string first_error;
  const auto record = [&](const fs::path& p, const std::error_code& ec) {
    if (first_error.empty()) first_error = path_to_utf8(p) + ": " + ec.message();
  };
  std::error_code ec;
  if (!fs::create_directory(to, ec)) {
    record(to, ec ? ec : std::make_error_code(std::errc::file_exists));
    return Error{first_error};
  }
  std::vector<std::pair<fs::path, fs::path>> pending{{from, to}};
  while (!pending.empty()) {
    const auto [source, target] = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(source, ec);
    if (ec) record(source, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const fs::path name = it->path().filename();
      const fs::file_status status = fs::symlink_status(it->path(), ec);
      if (ec) {
        record(it->path(), ec);
        ec.clear();
        continue;
      }
      std::error_code step;
      if (fs::is_symlink(status)) {
        fs::copy_symlink(it->path(), target / name, step);
      } else if (fs::is_directory(status)) {
        if (fs::create_directory(target / name, step))
          pending.emplace_back(it->path(), target / name);
      } else if (fs::is_regular_file(status)) {
        fs::copy_file(it->path(), target / name, step);
      }
      if (step) record(it->path(), step);
    }
    if (ec) record(source, ec);
    ec.clear();
  }
  if (!first_error.empty()) return Error{first_error};
  return Done{};
}

}  // namespace harness
