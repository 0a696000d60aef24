// What an interrupted suite does.  On SIGINT, SIGTERM, SIGHUP or SIGQUIT (Windows: Ctrl-C,
// Ctrl-Break or closing the console) it kills every running tool with everything the tool
// started, and every helper it adopted that no run could claim, removes every live sandbox,
// prints one line on stderr naming the tests still running, and ends as that signal ends a
// program, without a core for SIGQUIT (Windows: exit status STATUS_CONTROL_C_EXIT).  A signal that
// was ignored when the watcher started (nohup) stays ignored.  On POSIX the watcher also ignores
// SIGPIPE from its start on, for good: a reader of a report that leaves is a failed write.
//
// The handler only records the signal; a watcher thread does the work, from the registry of
// live runs and sandboxes (live.hpp).  POSIX: posix/interrupt.cpp (a self-pipe); Windows:
// win32/interrupt.cpp (SetConsoleCtrlHandler).  Nothing can be done for SIGKILL: see
// docs/runner.md.
#pragma once

#include <memory>

namespace harness {

class InterruptWatcher {
 public:
  // Starts watching; a second watcher while one is active does nothing.  Where the system will
  // not start the watcher's thread, it warns and leaves every signal as it was.
  InterruptWatcher();
  // Stops watching and restores what was there before.
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace harness
