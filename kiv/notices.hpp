// Bad entries of a perch (an inbox entry that is not a readable regular file within its bound, a
// spool that cannot be read, a link where a directory belongs) and the one-time notice the agent
// gets of each.  stderr names every bad entry at every run while it stays; the agent is told once
// per entry, and `.kiv-noticed` in the perch remembers what it has been told.
#pragma once

#include <string>
#include <vector>

#include "kiv/sys.hpp"

namespace kiv {

inline constexpr const char* kNoticedFile = ".kiv-noticed";

struct BadEntry {
  std::string name;    // relative to the perch: "inbox/x.msg", "spool.db"
  std::string reason;  // "not a regular file", "file is not a database"
  sys::Stat stat;      // which entry it was, so that a replacement is news again
};

class Notices {
 public:
  // `perch` must outlive the object.
  explicit Notices(const sys::Dir& perch) : perch_(perch) {}

  void add(std::string name, std::string reason, const sys::Stat& stat) {
    entries_.push_back({std::move(name), std::move(reason), stat});
  }
  const std::vector<BadEntry>& entries() const { return entries_; }

  // "2 messages could not be read: inbox/a.msg: not a regular file; spool.db: ..." for the
  // entries the agent has not been told of yet; empty when there are none.
  std::string fresh_notice() const;
  // The agent has been told: remembers exactly the present entries.
  void remember() const;

 private:
  std::string key(const BadEntry& entry) const;

  const sys::Dir& perch_;
  std::vector<BadEntry> entries_;
};

}  // namespace kiv
