// Inbox reading and claiming.  Files are read before anything moves, so an unreadable file stops
// the hand-over with nothing changed; the rename into delivered/ is the claim itself, atomic on
// every platform, and nothing is ever deleted.
#include "inbox.hpp"

#include <algorithm>
#include <system_error>

#include "error.hpp"
#include "files.hpp"
#include "paths.hpp"

namespace kiv {

namespace {

bool is_message_file(const fs::path& path) {
  return path.extension() == ".msg";
}

// Where a claimed file goes: its own name, unless an earlier file of that name got there first.
fs::path delivered_name(const fs::path& delivered_dir, const fs::path& name) {
  fs::path target = delivered_dir / name;
  for (int copy = 1; entry_exists(target); ++copy) {
    target = delivered_dir / (name.stem().string() + "~" + std::to_string(copy) + ".msg");
  }
  return target;
}

}  // namespace

Message parse_message_file(std::string content) {
  const std::string_view tag = kReplyToTag;
  if (content.compare(0, tag.size(), tag) == 0) {
    const auto end_of_line = content.find('\n', tag.size());
    if (end_of_line != std::string::npos) {
      return {content.substr(tag.size(), end_of_line - tag.size()),
              content.substr(end_of_line + 1)};
    }
  }
  return {std::nullopt, std::move(content)};
}

std::vector<InboxFile> read_inbox(const fs::path& perch_dir) {
  const fs::path inbox = perch_dir / kInboxDir;
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(inbox, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_message_file(it->path())) paths.push_back(it->path());
  }
  if (ec) throw KivError("cannot list " + utf8(inbox) + ": " + ec.message());
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });

  std::vector<InboxFile> files;
  for (fs::path& path : paths) {
    auto content = read_file(path, ec);
    if (!content) {
      if (ec == std::errc::no_such_file_or_directory) continue;
      throw KivError("cannot read " + utf8(path) + ": " + ec.message());
    }
    files.push_back({std::move(path), parse_message_file(std::move(*content))});
  }
  return files;
}

std::vector<ClaimedFile> claim(const fs::path& perch_dir, std::vector<InboxFile> files,
                               std::ostream& warnings) {
  std::vector<ClaimedFile> claimed;
  if (files.empty()) return claimed;
  const fs::path delivered_dir = perch_dir / kDeliveredDir;
  std::error_code ec;
  fs::create_directories(delivered_dir, ec);
  if (ec) {
    warnings << "kiv: cannot create " << utf8(delivered_dir) << ": " << ec.message() << '\n';
    return claimed;
  }
  for (InboxFile& file : files) {
    const fs::path target = delivered_name(delivered_dir, file.path.filename());
    fs::rename(file.path, target, ec);
    if (!ec) {
      claimed.push_back({std::move(file.path), target, std::move(file.message)});
    } else if (ec != std::errc::no_such_file_or_directory) {
      warnings << "kiv: cannot claim " << utf8(file.path) << ": " << ec.message() << '\n';
    }
  }
  return claimed;
}

void unclaim(const std::vector<ClaimedFile>& claimed) {
  for (const ClaimedFile& file : claimed) {
    std::error_code ignored;
    if (!entry_exists(file.from)) fs::rename(file.to, file.from, ignored);
  }
}

}  // namespace kiv
