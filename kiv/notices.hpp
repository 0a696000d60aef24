// Bad entries of a perch (an inbox entry that is not a readable regular file within its bound, a
// spool that cannot be read, a link where a directory belongs) and the one-time notice the agent
// gets of each.  stderr names every bad entry at every run while it stays; the agent is told once
// per entry, and `.kiv-noticed` in the perch (in the data root, for a perch that cannot keep it)
// remembers what it has been told.
#pragma once

#include <string>
#include <vector>

#include "kiv/sys.hpp"

namespace kiv {

inline constexpr const char* kNoticedFile = ".kiv-noticed";

struct BadEntry {
  std::string name;     // relative to the perch: "inbox/x.msg", "spool.db"
  std::string reason;   // "not a regular file", "file is not a database"
  sys::Stat stat;       // which entry it was, so that a replacement is news again
  bool choice = false;  // not a bad entry but a choice kiv made: told apart
};

class Notices {
 public:
  // `perch` (and `root`, the data root, if given) must outlive the object.  Where the perch
  // cannot keep its memory (a read-only perch), the data root keeps it as
  // `.kiv-noticed-<perch_id>`, so that the agent is still told only once.
  explicit Notices(const sys::Dir& perch, const sys::Dir* root = nullptr, std::string perch_id = {})
      : perch_(perch), root_(root), fallback_(std::string(kNoticedFile) + "-" + perch_id) {}

  void add(std::string name, std::string reason, const sys::Stat& stat) {
    entries_.push_back({std::move(name), std::move(reason), stat});
  }
  // A choice kiv made that the agent should know of (another perch that names its session),
  // told once like a bad entry, after them.
  void add_choice(std::string name, std::string reason, const sys::Stat& stat) {
    entries_.push_back({std::move(name), std::move(reason), stat, true});
  }
  const std::vector<BadEntry>& entries() const { return entries_; }

  // "2 messages could not be read: inbox/a.msg: not a regular file; spool.db: ..." for the
  // entries the agent has not been told of yet, those past kMaxNoticeBytes as rendered counted
  // ("; and 3 more"), not named; empty when there are none.
  std::string fresh_notice() const;
  // The agent has been told: remembers exactly the present entries.
  void remember() const;

 private:
  std::string key(const BadEntry& entry) const;

  std::vector<std::string> told() const;

  const sys::Dir& perch_;
  const sys::Dir* root_;
  std::string fallback_;
  std::vector<BadEntry> entries_;
};

}  // namespace kiv
