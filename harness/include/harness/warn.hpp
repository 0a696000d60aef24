// Warnings: the one path for what the user should know but that is no test's verdict (a sandbox
// that could not be removed, a selection that matches nothing, a tool's leftover processes), from
// whichever thread.  While a run reports, its reports take them (report.hpp, Reports), so that a
// warning shows as the console report shows it: coloured where the report is, and on a line of
// its own even while a line of dots is under way.  Otherwise they go to stderr as
// "warning: TEXT", one line each, written whole so that lines from different threads never
// interleave.
#pragma once

#include <string_view>

namespace harness {

void warn(std::string_view message);

// What takes warnings while it is installed.  Called from any thread, one warning at a time or
// several at once: the sink keeps its own lines whole.
class WarningSink {
 public:
  virtual void warning(std::string_view message) = 0;

 protected:
  ~WarningSink() = default;
};

// Makes `sink` the destination of every warn() until destroyed, and the one before it again
// then.  Destruction waits for the warnings under way: the sink may go once this is gone.
class ScopedWarningSink {
 public:
  explicit ScopedWarningSink(WarningSink& sink);
  ~ScopedWarningSink();
  ScopedWarningSink(const ScopedWarningSink&) = delete;
  ScopedWarningSink& operator=(const ScopedWarningSink&) = delete;

 private:
  WarningSink* previous_;
};

}  // namespace harness
