// run_process on Windows: CreateProcessW with three pipes of which only this child inherits its
// ends, a job object that holds the child and everything it starts (so that what it leaves behind
// can be named and taken down with it), and one thread per pipe to feed the input and drain both
// outputs into bounded sinks at once (anonymous pipes have no overlapped I/O).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/capture.hpp"
#include "harness/detail/deadline.hpp"
#include "harness/detail/live.hpp"
#include "harness/detail/stream_sink.hpp"
#include "harness/detail/unclaimed.hpp"
#include "harness/process.hpp"
#include "harness/system.hpp"

namespace harness {
namespace {

constexpr DWORD kChunk = 64 * 1024;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::string to_utf8(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                          nullptr);
  }
  return out;
}

// UTF-8 to UTF-16; bytes that are not UTF-8 are an error rather than silently replaced.
std::optional<DWORD> to_wide(std::string_view s, std::wstring& out) {
  out.clear();
  if (s.empty()) return std::nullopt;
  if (s.size() > static_cast<std::size_t>(INT_MAX)) return ERROR_INVALID_PARAMETER;
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                                nullptr, 0);
  if (n <= 0) return ::GetLastError();
  out.resize(static_cast<std::size_t>(n));
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                        out.data(), n);
  return std::nullopt;
}

// The system's text for an error code, in UTF-8, without the trailing line break.
std::string describe(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return "error " + std::to_string(code);
  std::wstring_view view(text, n);
  while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n')) view.remove_suffix(1);
  std::string out = to_utf8(view);
  ::LocalFree(text);
  return out;
}

RunError failed(RunStage stage, DWORD code, ProcessOutput partial = {}) {
  return RunError{stage, describe(code), static_cast<int>(code), std::move(partial)};
}

RunError spawn_error(DWORD code) {
  return failed(RunStage::Spawn, code);
}

// The file name of the executable of the process `pid` in `job`, where it can be read; nothing
// when the process that has the pid now is outside the job: the one listed ended, and the
// system (Wine within seconds) gave its pid to another process since.
std::optional<std::string> image_name(HANDLE job, DWORD pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::string();
  BOOL in_job = FALSE;
  if (::IsProcessInJob(process.get(), job, &in_job) && !in_job) return std::nullopt;
  wchar_t path[MAX_PATH];
  DWORD size = MAX_PATH;
  if (!::QueryFullProcessImageNameW(process.get(), 0, path, &size)) return std::string();
  std::wstring_view full(path, size);
  const auto slash = full.find_last_of(L"\\/");
  return to_utf8(slash == std::wstring_view::npos ? full : full.substr(slash + 1));
}

// The console host the system gives a console program sits in the program's job; it is not
// something the tool started.
bool is_console_host(const std::string& name) {
  return ::CompareStringOrdinal(std::wstring(name.begin(), name.end()).c_str(), -1, L"conhost.exe",
                                -1, TRUE) == CSTR_EQUAL;
}

// The processes still in `job` other than the child itself and its console host.
std::vector<LeftoverProcess> processes_in(HANDLE job, DWORD child_pid) {
  std::vector<LeftoverProcess> found;
  std::vector<unsigned char> storage;
  for (DWORD room = 64;; room *= 4) {
    storage.assign(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + room * sizeof(ULONG_PTR), 0);
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
    list->NumberOfAssignedProcesses = room;
    if (::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                    static_cast<DWORD>(storage.size()), nullptr)) {
      for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
        const auto pid = static_cast<DWORD>(list->ProcessIdList[i]);
        if (pid == child_pid) continue;
        std::optional<std::string> name = image_name(job, pid);
        if (name && !is_console_host(*name)) {
          found.push_back(LeftoverProcess{pid, std::move(*name)});
        }
      }
      return found;
    }
    if (::GetLastError() != ERROR_MORE_DATA || room > (1u << 16)) return found;
  }
}

// Appends one argument so that the MSVCRT parser (CommandLineToArgvW, the CRT's argv) gives it
// back unchanged: backslashes are literal except before a quote, where each one is doubled and
// the quote escaped; a quoted argument's trailing backslashes are doubled so that they do not
// escape the closing quote.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t i = 0;
  for (;;) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
    ++i;
  }
  line += L'"';
}

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

std::optional<DWORD> build_command_line(const Command& cmd, std::wstring& line) {
  const std::wstring& program = cmd.program.native();
  if (program.empty()) return ERROR_FILE_NOT_FOUND;
  if (program.find(L'"') != std::wstring::npos || program.find(L'\0') != std::wstring::npos)
    return ERROR_INVALID_NAME;
  // The first word is read up to the next quote, with no backslash rules.
  line = L"\"" + program + L"\"";
  std::wstring wide;
  for (const auto& a : cmd.args) {
    if (has_nul(a)) return ERROR_INVALID_PARAMETER;
    if (auto err = to_wide(a, wide)) return err;
    line += L' ';
    append_quoted(line, wide);
  }
  return std::nullopt;
}

class EnvironmentStrings {
 public:
  EnvironmentStrings() : block_(::GetEnvironmentStringsW()) {}
  ~EnvironmentStrings() {
    if (block_ != nullptr) ::FreeEnvironmentStringsW(block_);
  }
  EnvironmentStrings(const EnvironmentStrings&) = delete;
  EnvironmentStrings& operator=(const EnvironmentStrings&) = delete;
  const wchar_t* get() const { return block_; }

 private:
  wchar_t* block_;
};

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The inherited environment with the overlay set on top, as a CREATE_UNICODE_ENVIRONMENT block.
// Names compare without regard to case, as Windows does.  The caller's environment is only read.
std::optional<DWORD> build_environment(const Command& cmd, std::wstring& block) {
  std::vector<std::wstring> removed;
  for (const auto& name : cmd.unset) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return ERROR_INVALID_PARAMETER;
    std::wstring wname;
    if (auto err = to_wide(name, wname)) return err;
    removed.push_back(std::move(wname));
  }
  std::vector<std::pair<std::wstring, std::wstring>> overlay;
  for (const auto& [name, value] : cmd.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return ERROR_INVALID_PARAMETER;
    std::wstring wname, wvalue;
    if (auto err = to_wide(name, wname)) return err;
    if (auto err = to_wide(value, wvalue)) return err;
    // A name given twice takes its last value, as if each were set in turn.
    auto same = std::find_if(overlay.begin(), overlay.end(),
                             [&](const auto& kv) { return same_name(kv.first, wname); });
    if (same != overlay.end()) overlay.erase(same);
    overlay.emplace_back(std::move(wname), std::move(wvalue));
  }

  EnvironmentStrings inherited;
  if (inherited.get() == nullptr) return ::GetLastError();
  block.clear();
  for (const wchar_t* p = inherited.get(); *p != L'\0';) {
    std::wstring_view entry(p);
    p += entry.size() + 1;
    // Entries such as "=C:=C:\dir" start with '='; their name runs to the second one.
    std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
    bool replaced = std::any_of(overlay.begin(), overlay.end(),
                                [&](const auto& kv) { return same_name(kv.first, name); }) ||
                    std::any_of(removed.begin(), removed.end(),
                                [&](const auto& r) { return same_name(r, name); });
    if (!replaced) {
      block.append(entry);
      block += L'\0';
    }
  }
  for (const auto& [name, value] : overlay) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';  // an empty block still needs its two terminators
  block += L'\0';
  return std::nullopt;
}

// A pipe whose ends are both non-inheritable except the child's, which only this child's
// STARTUPINFOEX handle list hands on.
std::optional<DWORD> make_pipe(Handle& read, Handle& write, bool child_reads) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return ::GetLastError();
  read = Handle(r);
  write = Handle(w);
  HANDLE child_end = child_reads ? r : w;
  if (!::SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return ::GetLastError();
  return std::nullopt;
}

class AttributeList {
 public:
  std::optional<DWORD> init(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return ::GetLastError();
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr))
      return ::GetLastError();
    return std::nullopt;
  }
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The started child and the job that holds it and everything it starts, registered as a live run
// while the job is open.  Until the run has seen it end, the destructor kills the whole job and
// waits for the child, so no path leaves it running; closing the job (KILL_ON_JOB_CLOSE) then
// takes whatever it left behind.
class Child {
 public:
  Child(Handle job, Handle process, DWORD pid)
      : job_(std::move(job)),
        process_(std::move(process)),
        pid_(pid),
        run_(live::Process{pid, job_.get(), {}}) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!ended_) kill();
    run_.end();  // before the job's handle closes
  }
  HANDLE process() const { return process_.get(); }
  HANDLE job() const { return job_.get(); }
  void kill() {
    ::TerminateJobObject(job_.get(), 1);
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), INFINITE);
    ended_ = true;
  }
  void ended() { ended_ = true; }
  // What the child left running in its job, which is then ended.
  std::vector<LeftoverProcess> end_leftovers() {
    std::vector<LeftoverProcess> left = processes_in(job_.get(), pid_);
    ::TerminateJobObject(job_.get(), 1);
    return left;
  }

 private:
  Handle job_;
  Handle process_;
  DWORD pid_;
  bool ended_ = false;
  live::Run run_;
};

// One direction of one pipe, pumped on a thread of its own.
struct Pump {
  Handle pipe;
  std::string_view input;            // for the stdin pump
  StreamCapture* capture = nullptr;  // for an output pump
  std::size_t keep = kKeptStreamBytes;
  DWORD error = 0;
  // Set before the pump's blocking read is cancelled, once the run has killed its child and the
  // child has ended: what is still in the pipe is read, and the pump stops without an error.
  std::atomic<bool> draining{false};
};

DWORD WINAPI write_input(LPVOID arg) {
  auto* pump = static_cast<Pump*>(arg);
  std::size_t done = 0;
  while (done < pump->input.size()) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(pump->input.size() - done, 1 << 20));
    DWORD wrote = 0;
    if (!::WriteFile(pump->pipe.get(), pump->input.data() + done, want, &wrote, nullptr)) {
      pump->error = ::GetLastError();
      break;
    }
    done += wrote;
  }
  pump->pipe.reset();  // end-of-input for the child
  return 0;
}

// Reads what the pipe holds now, without waiting for more: a cancelled read took nothing, so what
// the killed child wrote before it ended is all still there.
void drain(Pump& pump, StreamSink& sink, std::string& chunk) {
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pump.pipe.get(), nullptr, 0, nullptr, &available, nullptr) ||
        available == 0)
      return;
    DWORD got = 0;
    if (!::ReadFile(pump.pipe.get(), chunk.data(), std::min(available, kChunk), &got, nullptr) ||
        got == 0)
      return;
    sink.add(std::string_view(chunk.data(), got));
  }
}

DWORD WINAPI read_output(LPVOID arg) {
  auto* pump = static_cast<Pump*>(arg);
  StreamSink sink(*pump->capture, pump->keep);
  std::string chunk(kChunk, '\0');
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(pump->pipe.get(), chunk.data(), kChunk, &got, nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_OPERATION_ABORTED && pump->draining) {
        drain(*pump, sink, chunk);
        break;
      }
      if (err != ERROR_BROKEN_PIPE) pump->error = err;  // broken pipe: every writer is gone
      break;
    }
    sink.add(std::string_view(chunk.data(), got));
  }
  pump->pipe.reset();
  return 0;
}

// A pump's thread.  The destructor does not return before the thread has: if the child is still
// alive its blocking I/O is cancelled, so an early return cannot hang or free a pump in use.
class Thread {
 public:
  std::optional<DWORD> start(LPTHREAD_START_ROUTINE fn, Pump* pump) {
    thread_ = Handle(::CreateThread(nullptr, 0, fn, pump, 0, nullptr));
    if (!thread_) return ::GetLastError();
    return std::nullopt;
  }
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { join(); }
  HANDLE get() const { return thread_.get(); }
  void join() {
    if (!thread_) return;
    while (::WaitForSingleObject(thread_.get(), 50) == WAIT_TIMEOUT)
      ::CancelSynchronousIo(thread_.get());
    thread_.reset();
  }

 private:
  Handle thread_;
};

// CreateProcessW, suspended, with the given handles only and a console of its own that has no
// window (CREATE_NO_WINDOW): a console program never shares the suite's console, so it can
// neither write to the user's terminal nor read from it nor get the user's Ctrl-C, and a console
// program it starts in turn shares the hidden one rather than opening a window, as it would if
// the tool had no console at all (DETACHED_PROCESS).  A start that fails with
// ERROR_INTERNAL_ERROR, which Wine gives now and then when many processes start at once, created
// nothing and is tried again; every other failure is the caller's to report.
bool create_process(const std::wstring& program, std::wstring& command_line,
                    std::wstring& environment, STARTUPINFOEXW& startup, PROCESS_INFORMATION& info) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                         CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                             CREATE_SUSPENDED | CREATE_NO_WINDOW,
                         environment.data(), nullptr, &startup.StartupInfo, &info))
      return true;
    if (::GetLastError() != ERROR_INTERNAL_ERROR || attempt == kAttempts) return false;
    ::Sleep(10 * attempt);
  }
}

// Waits for all of `handles` until the deadline.  Returns WAIT_OBJECT_0, WAIT_TIMEOUT or
// WAIT_FAILED.
DWORD wait_all(const std::vector<HANDLE>& handles,
               const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    DWORD ms = INFINITE;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return WAIT_TIMEOUT;
      auto count = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      ms = static_cast<DWORD>(std::min<decltype(count)>(count, INFINITE - 1));
    }
    DWORD r =
        ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, ms);
    if (r == WAIT_TIMEOUT && deadline) continue;  // a long bound is waited for in pieces
    if (r == WAIT_FAILED || r == WAIT_TIMEOUT) return r;
    return WAIT_OBJECT_0;
  }
}

// Like wait_all, but for a kill at `at`, which must not come late: the time left is waited for
// rounded down, and the last millisecond in looks, not sleeps.
DWORD wait_all_until_kill(const std::vector<HANDLE>& handles, Clock::time_point at) {
  for (;;) {
    const auto left = at - Clock::now();
    if (left <= Clock::duration::zero()) return WAIT_TIMEOUT;
    const auto count = std::chrono::floor<std::chrono::milliseconds>(left).count();
    const DWORD ms = static_cast<DWORD>(std::min<decltype(count)>(count, INFINITE - 1));
    const DWORD r =
        ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, ms);
    if (r == WAIT_TIMEOUT) continue;
    if (r == WAIT_FAILED) return r;
    return WAIT_OBJECT_0;
  }
}

// One run's child through the three stages of its life, as ninja's Subprocess has them: start
// (the pipes, the job, the suspended start, the registration), pump (one thread per pipe feeds
// the input and drains an output until the child and all three are done, or the bound comes)
// and finish (take down what the child left in its job and say how the run went).  Any stage
// that fails returns its RunError.  The pump threads are declared after the child: on an early
// return they are joined (their I/O cancelled) before the child's job is killed.
class Subprocess {
 public:
  Subprocess(std::optional<Clock::time_point> deadline, const RunBounds& bounds)
      : deadline_(deadline), bounds_(bounds) {}

  std::optional<RunError> start(const Command& cmd);
  std::optional<RunError> pump(std::string_view input);
  RunOutcome finish();

 private:
  std::optional<DWORD> create_job(Handle& job);
  RunError stopped(DWORD waited);
  DWORD wait_after_kill(const std::vector<HANDLE>& all);

  const std::optional<Clock::time_point> deadline_;
  const RunBounds& bounds_;
  std::optional<Clock::time_point> kill_at_;  // set once the child runs
  Pump in_, out_, err_;
  std::optional<Child> child_;
  ProcessOutput result_;
  Thread writer_, out_reader_, err_reader_;
};

// A job that kills what it holds when its last handle closes.
std::optional<DWORD> Subprocess::create_job(Handle& job) {
  job = Handle(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return ::GetLastError();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
    return ::GetLastError();
  return std::nullopt;
}

std::optional<RunError> Subprocess::start(const Command& cmd) {
  std::wstring command_line;
  std::wstring environment;
  if (auto err = build_command_line(cmd, command_line)) return spawn_error(*err);
  if (auto err = build_environment(cmd, environment)) return spawn_error(*err);

  Handle child_in, child_out, child_err;
  if (auto e = make_pipe(child_in, in_.pipe, true)) return spawn_error(*e);
  if (auto e = make_pipe(out_.pipe, child_out, false)) return spawn_error(*e);
  if (auto e = make_pipe(err_.pipe, child_err, false)) return spawn_error(*e);

  // Other threads spawn at the same time and their children's ends are inheritable too: the
  // handle list is what keeps each child to its own three.
  HANDLE inherit[] = {child_in.get(), child_out.get(), child_err.get()};
  AttributeList attributes;
  if (auto e = attributes.init(inherit, 3)) return spawn_error(*e);
  Handle job;
  if (auto e = create_job(job)) return spawn_error(*e);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.get();
  startup.StartupInfo.hStdOutput = child_out.get();
  startup.StartupInfo.hStdError = child_err.get();
  startup.lpAttributeList = attributes.get();

  // Suspended until it is in the job, so that nothing it starts can escape the job; started, put
  // in the job and registered as one step, as far as an interrupt can tell.
  PROCESS_INFORMATION info{};
  const std::wstring& program = cmd.program.native();
  auto starting = live::starting();
  if (!create_process(program, command_line, environment, startup, info))
    return spawn_error(::GetLastError());
  Handle thread(info.hThread);
  Handle process(info.hProcess);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return spawn_error(e);
  }
  child_.emplace(std::move(job), std::move(process), info.dwProcessId);
  starting.unlock();
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) return spawn_error(::GetLastError());
  if (bounds_.kill_after) {
    kill_at_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(*bounds_.kill_after);
  }
  // Our copies of the child's ends go as this returns, or the outputs would never reach
  // end-of-file.
  return std::nullopt;
}

// What a run that did not see its child and pumps through to their end leaves: the outputs so
// far, the leftovers named while they still run if the child itself had ended (a child stopped
// at its bound left nothing, it was still at work), and the wait's error or the timeout.
RunError Subprocess::stopped(DWORD waited) {
  DWORD wait_error = waited == WAIT_FAILED ? ::GetLastError() : 0;
  const bool ended = ::WaitForSingleObject(child_->process(), 0) == WAIT_OBJECT_0;
  // A child that ended in time while a reader still waits for the end of its output left
  // something in its job that holds that output open (which one, Windows does not show).
  DWORD code = 0;
  if (ended && waited == WAIT_TIMEOUT && ::GetExitCodeProcess(child_->process(), &code)) {
    result_.exit_code = static_cast<int>(code);
    result_.out.held = ::WaitForSingleObject(out_reader_.get(), 0) == WAIT_TIMEOUT;
    result_.err.held = ::WaitForSingleObject(err_reader_.get(), 0) == WAIT_TIMEOUT;
  }
  std::vector<LeftoverProcess> left = child_->end_leftovers();
  if (ended) result_.leftovers = std::move(left);
  child_->kill();
  writer_.join();
  out_reader_.join();
  err_reader_.join();
  if (waited == WAIT_FAILED) return failed(RunStage::Wait, wait_error, std::move(result_));
  return RunError{RunStage::TimedOut, "", 0, std::move(result_)};
}

std::optional<RunError> Subprocess::pump(std::string_view input) {
  in_.input = input;
  out_.capture = &result_.out;
  err_.capture = &result_.err;
  out_.keep = bounds_.kept_bytes;
  err_.keep = bounds_.kept_bytes;
  if (auto e = writer_.start(write_input, &in_)) return spawn_error(*e);
  if (auto e = out_reader_.start(read_output, &out_)) return spawn_error(*e);
  if (auto e = err_reader_.start(read_output, &err_)) return spawn_error(*e);

  const std::vector<HANDLE> all = {child_->process(), writer_.get(), out_reader_.get(),
                                   err_reader_.get()};
  if (kill_at_ && (!deadline_ || *kill_at_ < *deadline_)) {
    const DWORD before = wait_all_until_kill(all, *kill_at_);
    if (before == WAIT_FAILED) return stopped(before);
    if (before == WAIT_TIMEOUT && ::WaitForSingleObject(child_->process(), 0) == WAIT_TIMEOUT) {
      // The job goes with the child, as the host's kill of a hook takes its helpers too.
      ::TerminateJobObject(child_->job(), 1);
      ::TerminateProcess(child_->process(), 1);
      result_.killed = true;
    }
  }
  DWORD waited = result_.killed ? wait_after_kill(all) : wait_all(all, deadline_);
  if (waited != WAIT_OBJECT_0) return stopped(waited);
  return std::nullopt;
}

// A killed child's run ends with the child once what it wrote has been read.  Under Wine a process
// the child was starting as it was killed can be left half-made, never to run: the job's kill does
// not reach it, and it holds the child's pipes for ever.  So once the child has ended and its
// outputs have had a moment to reach their end of file, they are taken as ended: the pumps' reads
// are cancelled and what the pipes still hold is read.
DWORD Subprocess::wait_after_kill(const std::vector<HANDLE>& all) {
  constexpr auto kGrace = std::chrono::seconds(1);
  const DWORD ended = wait_all({child_->process()}, deadline_);
  if (ended != WAIT_OBJECT_0) return ended;
  std::optional<Clock::time_point> until = Clock::now() + kGrace;
  if (deadline_ && *deadline_ < *until) until = deadline_;
  const DWORD waited = wait_all(all, until);
  if (waited != WAIT_TIMEOUT || until == deadline_) return waited;
  out_.draining = true;
  err_.draining = true;
  writer_.join();  // each join cancels its thread's blocking I/O until the thread has returned
  out_reader_.join();
  err_reader_.join();
  return WAIT_OBJECT_0;
}

RunOutcome Subprocess::finish() {
  child_->ended();
  result_.leftovers = child_->end_leftovers();

  DWORD code = 0;
  if (!::GetExitCodeProcess(child_->process(), &code))
    return failed(RunStage::Wait, ::GetLastError(), std::move(result_));
  if (out_.error != 0) return failed(RunStage::Wait, out_.error, std::move(result_));
  if (err_.error != 0) return failed(RunStage::Wait, err_.error, std::move(result_));
  // The code of a child the run killed is the run's own, not the child's: it has none.
  result_.exit_code = result_.killed ? -1 : static_cast<int>(code);
  // A killed child's input stopped with it: not a failure of the run.
  if (in_.error != 0 && !result_.killed)
    return failed(RunStage::Write, in_.error, std::move(result_));
  return std::move(result_);
}

}  // namespace

std::string system_error_description(int code) {
  return describe(static_cast<DWORD>(code));
}

// Windows has no signals: a process ended by TerminateProcess or an exception has an exit code.
std::string_view signal_name(int) {
  return {};
}

// Everything a tool starts is in its run's job, which the run kills as it ends: nothing can be
// left that no run claims.
std::vector<LeftoverProcess> end_unclaimed() {
  return {};
}

bool input_closed_by_child(const RunError& error) {
  return error.stage == RunStage::Write &&
         (error.system_code == ERROR_NO_DATA || error.system_code == ERROR_BROKEN_PIPE);
}

RunOutcome run_process(const Command& cmd, std::string_view input,
                       std::chrono::milliseconds timeout) {
  return run_process(cmd, input, RunBounds{.timeout = timeout});
}

RunOutcome run_process(const Command& cmd, std::string_view input, const RunBounds& bounds) {
  // Before the bound starts: a copy for a rerun is no part of the tool's time.
  detail::before_tool_run(cmd, input);
  Subprocess subprocess(deadline_for(bounds.timeout), bounds);
  if (auto e = subprocess.start(cmd)) return std::move(*e);
  if (auto e = subprocess.pump(input)) return std::move(*e);
  return subprocess.finish();
}

// A process of the same user may open the suite's process and copy its handles; Windows has no
// switch that refuses that to the user's own processes.
bool hide_from_tools() {
  return false;
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(GetCurrentProcessId());
}

}  // namespace harness
