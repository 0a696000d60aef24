// The holding place of a perch, `.handover/`, which is what keeps a message safe from the moment
// a hook-check takes it until its output has been flushed.  Each hook-check is a run with a lock
// file of its own there, held for as long as it lives; it claims inbox files by moving them in
// (never over anything) and records the spool rows it marks delivered before it commits them.
// Once its output is out, claimed files go on to delivered/ and records are removed.  A run that
// dies leaves its files behind with its lock free, and the next hook-check takes them over and
// offers them first, in their order: a message can at worst be shown twice, never lost.  A row
// that several dead runs recorded is offered once.
//
// Names in the holding place: "<run>.lock", "<run>.new" (a lock on its way in), and
// "<run>~<seq>~<what>", where <what> is the inbox file's own name, that name and ".shown" for a
// file shown already that could not move on to delivered/ (it moves on later, never shown again),
// or "spool" for a record of rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/limits.hpp"
#include "kiv/message.hpp"
#include "kiv/notices.hpp"
#include "kiv/spool.hpp"
#include "kiv/sys.hpp"

namespace kiv {

inline constexpr const char* kHandOverDir = ".handover";

// What one hook-check may still hand over, in message bodies: kMaxHandOverBytes, of which the
// first message taken may use more, so that one message over the bound still moves.
struct Budget {
  std::size_t left = kMaxHandOverBytes;
  bool taken_any = false;
  bool fits(std::size_t bytes) const { return !taken_any || bytes <= left; }
  void take(std::size_t bytes) {
    left -= std::min(left, bytes);
    taken_any = true;
  }
};

// A message held by this run, and where it came from.
struct Held {
  Message message;
  std::optional<std::int64_t> spool_row;  // a row of a spool record
};

class HandOver {
 public:
  // `perch` must outlive the object.
  explicit HandOver(const sys::Dir& perch) : perch_(perch) {}
  // Without finish(): what was claimed fresh from the inbox goes back; everything else stays for
  // the next hook-check.
  ~HandOver();
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // Takes over what dead runs left and returns their messages, oldest first, each spool row
  // once, as many as `budget` allows.  Left inbox files are taken only with `delivered` usable,
  // since they must move on there.  What cannot be read stays in the holding place, named in
  // `notices`, for a later run.  The work is bounded (so many dead runs, so many files): a dead
  // run's files are taken all together or, past the bounds, only its records, which are taken
  // all at once, so that the copies of a row that runs killed before their commit recorded meet
  // in one recovery; the rest waits for the next run, and left_for_later() says so.  Cheap when
  // the holding place does not exist.
  std::vector<Held> recover(bool delivered_usable, Budget& budget, Notices& notices,
                            std::vector<std::string>& warnings);
  // Whether anything this run saw in the holding place waits for a later run.
  bool left_for_later() const { return left_for_later_; }
  // Whether records of rows wait for a later run: until they are taken over, the spool must not
  // hand out again a row they may hold, or it would be shown twice.
  bool records_left_for_later() const { return records_left_for_later_; }

  // Records spool rows before they are committed as delivered; false (and a warning) when the
  // record could not be made, in which case the rows must stay pending.
  bool record_rows(const std::vector<SpoolRow>& rows, std::vector<std::string>& warnings);
  // The rows recorded last were not committed after all, or were put back to pending.
  void drop_last_record();

  enum class Claim { taken, gone, failed, later };
  // Claims `name` from `inbox`, which the caller opened as `file` and found fit; the message is
  // read from `file`, so that what is shown is what was checked, and put back (Claim::later)
  // when `fits` finds it too large for what is left of the document.
  Claim claim(const sys::Dir& inbox, const std::string& name, sys::File& file,
              const std::function<bool(const Message&)>& fits, Message& message,
              std::vector<std::string>& warnings);

  // Whether inbox files are held, which must move on to delivered/.
  bool holds_files() const;

  // The output is out: claimed files move on to `delivered`, records go, the run ends.  A file
  // that cannot move on (delivered/ unusable or unwritable) is marked shown and tried again by
  // later runs, never offered again; its failure is told once, here.
  void finish(const sys::Dir* delivered, std::vector<std::string>& warnings);
  // The output failed: fresh claims go back to the inbox; the rest stays for the next run.
  void abandon();

 private:
  struct Entry {
    std::string name;      // in the holding place
    std::string original;  // the inbox file name, or "spool"
    bool fresh = false;    // claimed by this run from `inbox`
    bool keep = false;     // not shown: stays in the holding place for a later run
    bool shown = false;    // shown by an earlier run: only moves on
    sys::Stat file = {};   // the file as taken, so that a second name of it counts once
  };
  class DeadRuns;
  struct LeftOver;

  bool start(std::vector<std::string>& warnings);
  std::string next_name(const std::string& what);
  void clear_dead_scratch_locks(const std::vector<std::string>& names);
  std::vector<std::vector<LeftOver>> left_overs(const std::vector<std::string>& names,
                                                bool delivered_usable, DeadRuns& dead);
  std::size_t cost(const std::vector<LeftOver>& run) const;
  bool held_already(const sys::Stat& file) const;
  bool named_elsewhere(const sys::Stat& file) const;
  void take_over(const LeftOver& left, Budget& budget, std::set<std::int64_t>& rows_seen,
                 std::vector<Held>& held, Notices& notices, std::vector<std::string>& warnings);
  void move_on(const Entry& entry, const sys::Dir* delivered, std::vector<std::string>& warnings);

  const sys::Dir& perch_;
  sys::Dir dir_;
  sys::Lock lock_;
  std::string run_;
  int seq_ = 0;
  std::vector<Entry> entries_;
  const sys::Dir* inbox_ = nullptr;
  bool ended_ = false;
  bool left_for_later_ = false;
  bool records_left_for_later_ = false;
};

}  // namespace kiv
