// remove_tree on Windows: std::filesystem's removal, which deletes a symbolic link or junction
// without following it.  What refuses there is a read-only entry (the read-only attribute is what
// the owner's write permission maps to), so on failure every entry gets the owner's write
// permission back and the removal is tried once more.  Windows keeps no descriptor per level.
#include <system_error>

#include "harness/fs.hpp"
#include "harness/remove_tree.hpp"

namespace harness {
namespace fs = std::filesystem;

namespace {

void give_back_write_permission(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow,
                  ec);
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::permissions(it->path(), fs::perms::owner_write,
                    fs::perm_options::add | fs::perm_options::nofollow, ignored);
  }
}

}  // namespace

Status remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return Done{};
  give_back_write_permission(path);
  ec.clear();
  fs::remove_all(path, ec);
  if (!ec) return Done{};
  return Error{path_to_utf8(path) + ": " + ec.message()};
}

}  // namespace harness
