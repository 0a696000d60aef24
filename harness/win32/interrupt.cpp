// Interrupts on Windows.  The console runs a control handler on a thread of its own; it only
// records the event and wakes the watcher, then waits for the watcher to end the process (for
// console close the system ends it anyway a few seconds after the handler returns).  The event the
// handler sets is the one value it needs, so it is a process-wide atomic, set before the handler is
// installed and cleared after it is removed.
#include <windows.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "harness/detail/interrupted.hpp"
#include "harness/detail/live.hpp"
#include "harness/interrupt.hpp"

namespace harness {
namespace {

// The exit status of a console program ended by Ctrl-C.
constexpr DWORD kControlCExit = 0xC000013AUL;

std::atomic<HANDLE> wake_event{nullptr};
std::atomic<DWORD> event_kind{0};

BOOL WINAPI record_event(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      HANDLE wake = wake_event.load();
      if (wake == nullptr) return FALSE;
      event_kind = kind;
      ::SetEvent(wake);
      ::Sleep(INFINITE);  // the watcher ends the process
      return TRUE;
    }
    default:
      return FALSE;
  }
}

const char* event_name(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "closing the console";
  }
  return "a console event";
}

[[noreturn]] void take_down(DWORD kind) {
  const live::Snapshot alive = live::freeze();
  for (const auto& run : alive.runs) {
    if (run.process.job != nullptr) ::TerminateJobObject(run.process.job, kControlCExit);
  }
  // The processes hold files in the sandboxes open until they are gone.
  for (const auto& run : alive.runs) {
    if (run.process.job == nullptr) continue;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    for (int i = 0; i < 100; ++i) {
      if (!::QueryInformationJobObject(run.process.job, JobObjectBasicAccountingInformation, &info,
                                       sizeof info, nullptr) ||
          info.ActiveProcesses == 0) {
        break;
      }
      ::Sleep(10);
    }
  }
  remove_sandboxes_and_report(alive, event_name(kind));
  ::TerminateProcess(::GetCurrentProcess(), kControlCExit);
  ::ExitProcess(kControlCExit);
}

}  // namespace

struct InterruptWatcher::State {
  HANDLE wake = nullptr;
  HANDLE stop = nullptr;
  std::thread watcher;
  bool installed = false;
  ~State() {
    if (wake != nullptr) ::CloseHandle(wake);
    if (stop != nullptr) ::CloseHandle(stop);
  }
};

InterruptWatcher::InterruptWatcher() {
  auto state = std::make_unique<State>();
  state->wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  state->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state->wake == nullptr || state->stop == nullptr) return;
  HANDLE expected = nullptr;
  if (!wake_event.compare_exchange_strong(expected, state->wake)) return;  // one is active
  try {
    state->watcher = std::thread([wake = state->wake, stop = state->stop] {
      const HANDLE both[] = {stop, wake};
      if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        take_down(event_kind.load());
      }
    });
  } catch (const std::system_error& e) {
    wake_event = nullptr;
    warn_no_watcher(e.what());
    return;
  }
  state->installed = ::SetConsoleCtrlHandler(record_event, TRUE) != 0;
  state_ = std::move(state);
}

InterruptWatcher::~InterruptWatcher() {
  if (!state_) return;
  if (state_->installed) ::SetConsoleCtrlHandler(record_event, FALSE);
  ::SetEvent(state_->stop);
  state_->watcher.join();
  wake_event = nullptr;
}

}  // namespace harness
