// Leftover processes on POSIX, found through /proc (Linux): one pass reads the parent, group,
// session and state of the processes that may be a run's, and a process belongs to a run when it
// is in the run's process group, descends from the run's child or from another of the run's
// leftovers, or is a child of the suite (adopted as an orphan, the suite being a subreaper)
// carrying the run's environment.  Killing one makes its children orphans that the suite adopts,
// so passes repeat until nothing of the run is left.  Where /proc cannot be read, only the
// process group is killed.
//
// A pass runs at the end of every run, so it must be cheap on a busy machine: everything a tool
// started was started after the tool, and pids are handed out in order, so only the processes
// with pids handed out since the tool's are read (/proc/sys/kernel/ns_last_pid says where the
// kernel is).  Those are usually a handful, and then each is looked up by its number, which costs
// far less than listing /proc; threads have numbers of the same kind, so a process found that way
// is checked to be no thread before it counts.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/posix/leftovers.hpp"

namespace harness {
namespace {

struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = '?';
  std::string comm;
};

// Reads a small /proc file whole; nullopt when it cannot be opened or read (the process may be
// gone, or keep its memory to itself).
std::optional<std::string> try_read_small(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  bool failed = false;
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    failed = n < 0;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return out;
}

// The same, empty when it cannot be read.
std::string read_small(const std::string& path, std::size_t limit) {
  return try_read_small(path, limit).value_or(std::string());
}

// "pid (comm) state ppid pgrp session ...": comm may hold spaces and parentheses, so the fields
// are read after the last ')'.
bool parse_stat(std::string_view stat, Proc& p) {
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return false;
  }
  p.comm = std::string(stat.substr(open + 1, close - open - 1));
  const std::string rest(stat.substr(close + 1));
  long ppid = 0, pgrp = 0, session = 0;
  char state = '?';
  if (std::sscanf(rest.c_str(), " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) {
    return false;
  }
  p.state = state;
  p.ppid = static_cast<pid_t>(ppid);
  p.pgrp = static_cast<pid_t>(pgrp);
  p.session = static_cast<pid_t>(session);
  return true;
}

// Reads the number in a one-line /proc file; 0 when it cannot.
long read_number(const char* path) {
  return std::strtol(read_small(path, 64).c_str(), nullptr, 10);
}

// The pids handed out after `first`, up to the last one handed out, wrapping at the top; all of
// them where the last one cannot be read.
class PidsSince {
 public:
  explicit PidsSince(pid_t first) : first_(first) {
    const long last = read_number("/proc/sys/kernel/ns_last_pid");
    if (first > 0 && last > 0) {
      last_ = static_cast<pid_t>(last);
      all_ = false;
    }
  }
  bool contains(pid_t pid) const {
    if (all_) return true;
    return last_ >= first_ ? pid > first_ && pid <= last_ : pid > first_ || pid <= last_;
  }

 private:
  pid_t first_;
  pid_t last_ = 0;
  bool all_ = true;
};

// Reads /proc/PID/stat into `p`; false when the process is gone.
bool read_stat(pid_t pid, Proc& p) {
  p.pid = pid;
  return parse_stat(read_small("/proc/" + std::to_string(pid) + "/stat", 4096), p);
}

// Looked up by number, /proc also shows each thread as if it were a process: whether `pid` is a
// process (a thread group's leader).  One that is gone is none.
bool is_process(pid_t pid) {
  const std::string status = read_small("/proc/" + std::to_string(pid) + "/status", 1 << 14);
  const auto at = status.find("\nTgid:");
  if (at == std::string::npos) return false;
  return std::strtol(status.c_str() + at + 6, nullptr, 10) == pid;
}

// Up to this many pids handed out since a run's tool are looked up one by one; more, and /proc
// is listed instead.
constexpr long kLookUpAtMost = 64;

// The processes whose pids were handed out after `first` (0: every process).  `by_number` is set
// when they were looked up by number, so that threads may be among them.
std::vector<Proc> scan_processes(pid_t first, bool& by_number) {
  std::vector<Proc> procs;
  // A process started after this read is missed by this pass; its parent, started before, is
  // one of the run's (the tool itself has ended), so the pass finds that one and another follows.
  const long last = first > 0 ? read_number("/proc/sys/kernel/ns_last_pid") : 0;
  by_number = last > 0 && last >= first && last - first <= kLookUpAtMost;
  if (by_number) {
    for (long pid = first + 1; pid <= last; ++pid) {
      Proc p;
      if (read_stat(static_cast<pid_t>(pid), p)) procs.push_back(std::move(p));
    }
    return procs;
  }
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return {};
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && end != entry->d_name && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  // Read after the listing, so that every listed process that came later is inside.
  const PidsSince since(first);
  for (pid_t pid : pids) {
    Proc p;
    if (since.contains(pid) && read_stat(pid, p)) procs.push_back(std::move(p));
  }
  return procs;
}

// Whether the "NAME=VALUE" entries of an environment block include all of `env`.
bool includes_all(std::string_view block, const std::vector<std::string>& env) {
  std::set<std::string_view> entries;
  for (std::size_t i = 0; i < block.size();) {
    std::size_t end = block.find('\0', i);
    if (end == std::string_view::npos) end = block.size();
    entries.insert(block.substr(i, end - i));
    i = end + 1;
  }
  return std::all_of(env.begin(), env.end(),
                     [&](const std::string& e) { return entries.count(e); });
}

// Where the environment lies in the memory of `pid`, as its stat shows it: env_start and env_end,
// the last fields but two and but one (exit_code follows them; all came with Linux 3.5).  Both are
// 0 while the process is inside execve, from the moment its new memory replaces the old until the
// new environment is laid out, and for a zombie; each execve lays it out at another address.
// Empty when the process is gone or the fields are not there (an older kernel).
std::string environment_bounds(pid_t pid) {
  const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat", 4096);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string_view> fields;
  const std::string_view rest = std::string_view(stat).substr(close + 1);
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t start = rest.find_first_not_of(" \n", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(rest.find_first_of(" \n", start), rest.size());
    fields.push_back(rest.substr(start, end - start));
    at = end;
  }
  // The fields after the name start with the state (field 3); exit_code was field 52 when added.
  if (fields.size() < 50) return {};
  return std::string(fields[fields.size() - 3]) + ' ' + std::string(fields[fields.size() - 2]);
}

// Whether the process `pid` carries all of the run's environment entries `env`.  A process
// inside execve shows an empty environment for a moment (a helper started by `sh -c 'exec ...'`
// is there right as its tool ends), and one that execs again and again can be inside the next
// execve by the time a read follows a look at its stat; while execve lays the new environment out,
// its bounds are even equal and not 0, as a really empty one's (`env -i`) are.  So an empty one is
// read again, for a bounded while, until the same laid-out bounds were seen around two reads a
// millisecond apart: then it is really empty.
bool carries(pid_t pid, const std::vector<std::string>& env) {
  if (env.empty()) return false;
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  constexpr int kLooks = 200;  // at most about 0.2 s for a process stuck inside execve
  std::string empty_at;        // the laid-out bounds around the last empty read, if they held
  for (int look = 0; look < kLooks; ++look) {
    const std::string before = environment_bounds(pid);
    // One that cannot be read at all (gone, or not dumpable) is no run's that can be shown.
    const std::optional<std::string> block = try_read_small(path, 1 << 20);
    if (!block) return false;
    if (!block->empty()) return includes_all(*block, env);
    const std::string after = environment_bounds(pid);
    if (after.empty()) return false;  // gone, or no bounds to tell by: what was read stands
    const bool held = before == after && !after.ends_with(" 0");
    if (held && after == empty_at) return false;
    empty_at = held ? after : std::string();
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
  return false;
}

// The name the system shows for a process: its comm, or, where the kernel cut that to 15
// characters, the name of its executable when that starts the same way.
std::string name_of(const Proc& p) {
  if (p.comm.size() < 15) return p.comm;
  char target[4096];
  const std::string link = "/proc/" + std::to_string(p.pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0) return p.comm;
  std::string_view exe(target, static_cast<std::size_t>(n));
  exe = exe.substr(exe.rfind('/') + 1);
  return exe.substr(0, p.comm.size()) == p.comm ? std::string(exe) : p.comm;
}

struct RunToEnd {
  pid_t leader;
  const std::vector<std::string>* env;
};

// What to end, and how.
struct Sweep {
  std::vector<RunToEnd> runs;
  bool reap = false;                 // reap the suite's own children among them
  std::chrono::milliseconds budget;  // give up after this long
  pid_t first = 0;                   // every process of the runs has a later pid (0: unknown)
  // Whether a live child of the suite, outside every run's group, carrying the run's
  // environment `env` and no registered run's tool when it was read, is an orphan of the run.
  std::function<bool(const Proc&, const std::vector<std::string>& env)> is_orphan;
  // Whether `pid` is a registered run's tool: asked first, as it is cheap.
  std::function<bool(pid_t)> registered;
  HeldPipes held{};  // the run's output pipes still open at its bound
};

// Marks `leftover` as holding the run's stdout or stderr where one of its descriptors is that
// pipe ("pipe:[INODE]" in /proc/PID/fd).
void mark_holder(LeftoverProcess& leftover, const HeldPipes& held) {
  if (held.out == 0 && held.err == 0) return;
  const std::string fds = "/proc/" + std::to_string(leftover.pid) + "/fd/";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    char target[64];
    const ssize_t n = ::readlink((fds + entry->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long long inode = 0;
    if (std::sscanf(target, "pipe:[%llu]", &inode) != 1) continue;
    if (inode == held.out) leftover.held_stdout = true;
    if (inode == held.err) leftover.held_stderr = true;
  }
  ::closedir(dir);
}

// The children the kernel lists for each thread of `pid` (/proc/PID/task/TID/children, where it
// is built to); nullopt where it keeps no such lists.
std::optional<std::vector<pid_t>> listed_children(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return std::vector<pid_t>{};  // gone
  std::string listed;
  bool kept = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::optional<std::string> some =
        try_read_small(tasks + entry->d_name + "/children", 1 << 20);
    kept = kept || some.has_value();
    listed += some.value_or(std::string()) + ' ';
  }
  ::closedir(dir);
  if (!kept) return std::nullopt;
  std::vector<pid_t> pids;
  const char* at = listed.c_str();
  for (char* end = nullptr;; at = end) {
    const long child = std::strtol(at, &end, 10);
    if (end == at) break;
    if (child > 0) pids.push_back(static_cast<pid_t>(child));
  }
  return pids;
}

// One pass over the suite's descendants, each stopped (SIGSTOP) the moment it is seen to be one,
// but those in `hands_off`, which are neither signalled nor descended into.  Stopped at once, a
// helper that forks and lets its parent exit, again and again, is caught alive, not a moment
// after it handed on; a stopped process starts no other, so its children, read once it is
// stopped, are all there are.  A child of the suite cannot be reaped by anyone else, so its pid
// is its own until the suite reaps it; a stopped one reaps none of its own.  Where the kernel keeps
// no lists of children, /proc is read in pid order, in which children mostly follow their parents;
// one that does not is the suite's own in a later pass, its parent killed.
std::vector<Proc> stop_descendants(const std::set<pid_t>& hands_off) {
  const pid_t self = ::getpid();
  std::set<pid_t> mine{self};
  std::vector<Proc> stopped;
  auto consider = [&](Proc p) {
    if (!mine.count(p.ppid) || mine.count(p.pid) || hands_off.count(p.pid)) return false;
    ::kill(p.pid, SIGSTOP);
    mine.insert(p.pid);
    stopped.push_back(std::move(p));
    return true;
  };
  if (listed_children(self)) {
    for (std::vector<pid_t> parents{self}; !parents.empty();) {
      std::vector<pid_t> next;
      for (const pid_t parent : parents) {
        for (const pid_t child : listed_children(parent).value_or(std::vector<pid_t>{})) {
          Proc p;
          if (read_stat(child, p) && consider(std::move(p))) next.push_back(child);
        }
      }
      parents = std::move(next);
    }
    return stopped;
  }
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return {};
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    Proc p;
    if (pid > 0 && end != entry->d_name && *end == '\0' && read_stat(static_cast<pid_t>(pid), p)) {
      consider(std::move(p));
    }
  }
  ::closedir(dir);
  return stopped;
}

// Ends every descendant of the suite, pass after pass (a killed process hands its children to the
// suite), until a pass finds none but `spare` or the time is up: each is stopped as it is found,
// then all are killed, and the suite's own children among them reaped, except those in `spare`,
// which are killed but left to the runs that reap them.  Those in `hands_off` are not touched at
// all.  Returns what was found running, `spare` aside, by pid.
std::map<pid_t, LeftoverProcess> end_descendants(const std::set<pid_t>& spare,
                                                 const std::set<pid_t>& hands_off,
                                                 std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + budget;
  const pid_t self = ::getpid();
  std::map<pid_t, LeftoverProcess> running;
  for (;;) {
    const std::vector<Proc> stopped = stop_descendants(hands_off);
    bool others = false;
    for (const Proc& p : stopped) {
      ::kill(p.pid, SIGKILL);
      if (spare.count(p.pid)) continue;
      others = true;
      if (p.state != 'Z' && !running.count(p.pid)) running[p.pid] = {p.pid, name_of(p)};
    }
    for (const Proc& p : stopped) {
      if (p.ppid != self || spare.count(p.pid)) continue;
      int status = 0;
      while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (!others || Clock::now() >= give_up) break;
  }
  return running;
}

// For a run that ended while others go on.  Another run's tool is told apart from an orphan by
// the registry, asked again while no child is being started, so that a tool just started and not
// yet registered is not taken for one.  What /proc said of the process cannot decide it: a child
// read between its fork and its exec still showed the suite's group, and by the time its
// environment was read it could be another run's tool carrying the same variables.  Nor can what
// it said before the wait for the lock: meanwhile a tool whose start was under way may have been
// registered, run to its end, and been reaped and unregistered by its own run.  A run unregisters
// its tool only once it has reaped it, so it is read again under the lock: an orphan is still
// alive then, and still the suite's child.
bool is_orphan_of_an_ended_run(const Proc& p, const std::vector<std::string>& env) {
  if (live::is_run(p.pid)) return false;
  auto quiet = live::no_start_under_way();
  if (live::is_run(p.pid)) return false;
  Proc now;
  return read_stat(p.pid, now) && now.state != 'Z' && now.ppid == ::getpid() && carries(p.pid, env);
}

// One pass over /proc: every process that belongs to one of the sweep's runs, or to `known`
// (found by an earlier pass, now the suite's child).
std::vector<Proc> belonging(const Sweep& sweep, const std::set<pid_t>& known) {
  const auto& runs = sweep.runs;
  const pid_t self = ::getpid();
  bool by_number = false;
  std::vector<Proc> procs = scan_processes(sweep.first, by_number);
  std::set<pid_t> leaders, found;
  for (const auto& run : runs) leaders.insert(run.leader);
  for (const Proc& p : procs) {
    if (leaders.count(p.pid)) continue;
    bool mine =
        leaders.count(p.pgrp) || leaders.count(p.ppid) || (p.ppid == self && known.count(p.pid));
    // A registered tool of another run, which is most of what is found here while tests run
    // side by side, is ruled out before its environment is read.
    if (!mine && p.ppid == self && p.state != 'Z' && !sweep.registered(p.pid)) {
      for (const auto& run : runs) {
        if (carries(p.pid, *run.env) && sweep.is_orphan(p, *run.env)) {
          mine = true;
          break;
        }
      }
    }
    if (mine) found.insert(p.pid);
  }
  // And everything below those, whatever group or environment it chose.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Proc& p : procs) {
      if (!found.count(p.pid) && found.count(p.ppid) && !leaders.count(p.pid)) {
        found.insert(p.pid);
        grew = true;
      }
    }
  }
  std::vector<Proc> out;
  for (Proc& p : procs) {
    if (found.count(p.pid) && (!by_number || is_process(p.pid))) out.push_back(std::move(p));
  }
  return out;
}

// Kills (and reaps, if asked) everything of the sweep's runs until a pass finds nothing left or
// the time is up; returns what was found running, by pid.
std::map<pid_t, LeftoverProcess> end_all(const Sweep& sweep) {
  using Clock = std::chrono::steady_clock;
  const auto& runs = sweep.runs;
  const bool reap = sweep.reap;
  const auto give_up = Clock::now() + sweep.budget;
  const pid_t self = ::getpid();
  std::set<pid_t> known;
  std::map<pid_t, LeftoverProcess> running;
  for (;;) {
    const std::vector<Proc> procs = belonging(sweep, known);
    bool any_alive = false;
    for (const Proc& p : procs) {
      known.insert(p.pid);
      if (p.state == 'Z') continue;
      any_alive = true;
      if (!running.count(p.pid)) {
        running[p.pid] = LeftoverProcess{p.pid, name_of(p)};
        mark_holder(running[p.pid], sweep.held);
      }
    }
    // All stopped first, so that none of them can start another while the others are killed.
    for (const int sig : {SIGSTOP, SIGKILL}) {
      for (const auto& run : runs) ::kill(-run.leader, sig);
      for (const Proc& p : procs) ::kill(p.pid, sig);
    }
    bool waited = false;
    if (reap) {
      const auto quiet = live::reaping_orphans();
      for (const Proc& p : procs) {
        if (p.ppid != self) continue;
        int status = 0;
        while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
        }
        waited = true;
      }
    }
    // Without reaping, zombies stay and show in every pass: live ones are what counts.
    if (procs.empty() || (!reap && !any_alive) || Clock::now() >= give_up) break;
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
  return running;
}

}  // namespace

void become_subreaper() {
#ifdef __linux__
  static const bool done = [] { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }();
  (void)done;
#endif
}

std::vector<LeftoverProcess> end_leftovers(std::int64_t leader, const std::vector<std::string>& env,
                                           const HeldPipes& held) {
  const auto pid = static_cast<pid_t>(leader);
  const Sweep sweep{
      .runs = {{pid, &env}},
      .reap = true,
      .budget = std::chrono::seconds{2},
      .first = pid,
      .is_orphan = is_orphan_of_an_ended_run,
      .registered = [](pid_t p) { return live::is_run(p); },
      .held = held,
  };
  std::vector<LeftoverProcess> out;
  for (auto& [pid, leftover] : end_all(sweep)) out.push_back(std::move(leftover));
  return out;
}

std::vector<LeftoverProcess> end_unclaimed() {
#ifdef __linux__
  // Only a subreaper adopts orphans; a suite that never ran a tool is none.
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) != 0 || subreaper == 0) return {};
#endif
  // An interrupt that comes meanwhile waits for this sweep, then takes over.
  const auto quiet = live::reaping_orphans();
  std::vector<LeftoverProcess> out;
  for (auto& [pid, leftover] : end_descendants({}, {}, std::chrono::seconds{2})) {
    out.push_back(std::move(leftover));
  }
  return out;
}

void kill_runs(const std::vector<live::RunEntry>& entries,
               const std::vector<std::int64_t>& being_reaped) {
  // The registry is frozen, and asking it would block: every tool is in `entries`, a run of the
  // sweep, which passes over the runs' own tools.  So any other child of the suite carrying a
  // run's environment is an orphan.
  Sweep sweep{
      .runs = {},
      .reap = false,
      .budget = std::chrono::milliseconds{500},
      .first = 0,
      .is_orphan = [](const Proc&, const std::vector<std::string>&) { return true; },
      .registered = [](pid_t) { return false; },
  };
  std::set<pid_t> tools;
  for (const auto& e : entries) {
    const auto pid = static_cast<pid_t>(e.process.pid);
    sweep.runs.push_back({pid, &e.process.env});
    tools.insert(pid);
    ::kill(pid, SIGKILL);
  }
  end_all(sweep);
  // And what no run could claim: every other process the suite has below it, above all the
  // helpers it adopted that shed their run's environment.  The runs' tools are left to their runs
  // to reap, and those whose reaping is under way are not touched: their pids may be handed on.
  std::set<pid_t> reaping;
  for (const std::int64_t pid : being_reaped) reaping.insert(static_cast<pid_t>(pid));
  (void)end_descendants(tools, reaping, std::chrono::seconds{1});
}

}  // namespace harness
