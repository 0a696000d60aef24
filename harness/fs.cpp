// File-system steps over std::filesystem and C stdio.  stdio is used for whole-file reads and
// writes because it reports the system's errno, which iostreams do not.  Every file is opened
// non-inheritable ("e": O_CLOEXEC; "N": no handle inheritance on Windows), so that a tool started
// by another thread while a file is open never holds it.
#include "harness/fs.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "harness/text.hpp"

namespace harness {
namespace fs = std::filesystem;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const fs::path& p, bool write) {
#ifdef _WIN32
  return File(_wfopen(p.c_str(), write ? L"wbN" : L"rbN"));
#else
  return File(std::fopen(p.c_str(), write ? "wbe" : "rbe"));
#endif
}

}  // namespace

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

Status create_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Error::from_code(ec);
  return Done{};
}

Status write_file(const fs::path& p, std::string_view bytes) {
  errno = 0;
  File f = open_file(p, true);
  if (!f) return Error::from_errno(errno);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
    return Error::from_errno(errno);
  }
  if (std::fclose(f.release()) != 0) return Error::from_errno(errno);
  return Done{};
}

Result<std::string> read_file(const fs::path& p) {
  // fopen() succeeds on a directory on some systems and the read fails later; say so up front.
  std::error_code ec;
  if (fs::is_directory(p, ec))
    return Error::from_code(std::make_error_code(std::errc::is_a_directory));
  errno = 0;
  File f = open_file(p, false);
  if (!f) return Error::from_errno(errno);
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f.get());
    content.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(f.get())) return Error::from_errno(errno);
      break;
    }
  }
  return content;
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

}  // namespace harness
