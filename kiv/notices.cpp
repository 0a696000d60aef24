// The notice text and its memory: one line per told entry, its identity and its quoted name.
#include "kiv/notices.hpp"

#include <algorithm>

#include "kiv/json_lookup.hpp"
#include "kiv/limits.hpp"
#include "kiv/render.hpp"
#include "kiv/rewrite.hpp"

namespace kiv {

namespace {

constexpr std::size_t kMaxNoticedBytes = std::size_t{1} << 20;
// Two hook-checks of one agent at once are rare, and each writes the same memory.
constexpr auto kNoticedLockWait = std::chrono::milliseconds(1000);

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // A last line without its newline is dropped, so a cut-off key never counts as told: "a\nb"
    // gives only "a".
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string Notices::key(const BadEntry& entry) const {
  // A new size or time gives a new key; JSON quoting escapes a newline in the name, which would
  // split the key over two lines.
  return std::to_string(entry.stat.device) + ' ' + std::to_string(entry.stat.inode) + ' ' +
         std::to_string(entry.stat.size) + ' ' + std::to_string(entry.stat.mtime_ns) + ' ' +
         json_quoted(entry.name);
}

// What the agent has been told: the perch's memory, or the data root's where the perch had none.
std::vector<std::string> Notices::told() const {
  std::error_code ec;
  auto text = perch_.read(kNoticedFile, kMaxNoticedBytes, ec);
  // Only a missing file leads to the data root; after another read error nothing counts as told.
  if (!text && ec == std::errc::no_such_file_or_directory && root_ != nullptr) {
    text = root_->read(fallback_, kMaxNoticedBytes, ec);
  }
  return text ? lines_of(*text) : std::vector<std::string>();
}

std::string Notices::fresh_notice() const {
  if (entries_.empty()) return {};
  const std::vector<std::string> told = this->told();
  // Room for the heads, the tails and the counts, each a few dozen bytes at most.
  std::size_t room = kMaxNoticeBytes - 256;
  // The fresh entries of one kind, "a: why; b: why", as many as the room takes, the rest counted.
  const auto listed = [&](bool choices, std::size_t& count) {
    std::string list;
    std::size_t unnamed = 0;
    count = 0;
    for (const BadEntry& entry : entries_) {
      if (entry.choice != choices) continue;
      if (std::find(told.begin(), told.end(), key(entry)) != told.end()) continue;
      std::string named = (count++ > 0 ? "; " : "") + entry.name + ": " + entry.reason;
      const std::size_t size = rendered_notice_size(named);
      if (unnamed > 0 || size > room) {
        ++unnamed;
        continue;
      }
      room -= size;
      list += named;
    }
    if (unnamed > 0) list += "; and " + std::to_string(unnamed) + " more";
    return list;
  };
  std::size_t bad = 0, chosen = 0;
  const std::string bad_list = listed(false, bad);
  const std::string choice_list = listed(true, chosen);
  std::string notice;
  if (bad > 0) {
    notice = std::to_string(bad) + (bad == 1 ? " message" : " messages") +
             " could not be read: " + bad_list;
  }
  if (chosen > 0) {
    notice += (bad > 0 ? "\n" : "") + std::string("this agent was chosen over: ") + choice_list;
  }
  return notice;
}

void Notices::remember() const {
  if (entries_.empty()) {
    (void)perch_.remove(kNoticedFile);
    return;
  }
  std::string text;
  for (const BadEntry& entry : entries_) text += key(entry) + '\n';
  std::error_code ec;
  if (perch_.read(kNoticedFile, kMaxNoticedBytes, ec) == text) return;
  const sys::Stat existing = perch_.stat(kNoticedFile, ec);
  if (ec || (existing.kind != sys::Kind::missing && existing.kind != sys::Kind::regular)) return;
  if (!rewrite_file(perch_, kNoticedFile, text, kNoticedLockWait) || root_ == nullptr ||
      existing.kind != sys::Kind::missing) {
    return;
  }
  // The perch would not take it.
  if (root_->read(fallback_, kMaxNoticedBytes, ec) == text) return;
  const sys::Stat kept = root_->stat(fallback_, ec);
  if (!ec && (kept.kind == sys::Kind::missing || kept.kind == sys::Kind::regular)) {
    (void)rewrite_file(*root_, fallback_, text, kNoticedLockWait);
  }
}

}  // namespace kiv
