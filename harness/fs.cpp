// File-system steps over std::filesystem, with the whole-file reads and writes of each system in
// detail/file.hpp.  Whole-file writes use C stdio because it reports the system's errno, which
// iostreams do not.
#include "harness/fs.hpp"

#include <cerrno>
#include <cstdio>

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

std::string path_to_utf8(const fs::path& p) {
  const std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

std::string quoted(const fs::path& p) {
  return "'" + path_to_utf8(p) + "'";
}

namespace detail {

Error file_too_large(std::uintmax_t size, std::size_t bound) {
  const std::string found = size > 0 ? std::to_string(size) : "more than " + std::to_string(bound);
  return Error{Error::from_errno(EFBIG).description + " (" + found + " bytes; at most " +
               std::to_string(bound) + " are read)"};
}

}  // namespace detail

}  // namespace harness
