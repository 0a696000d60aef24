// The shared parts of the process tests (process_support.hpp): the helpers and the fixture's
// check that a test left no descriptor open and no child unreaped.
#include "harness/test/process_support.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/posix/descriptors.hpp"
#endif

#include "build_paths.hpp"
#include "harness/system.hpp"

namespace harness::process_test {

Command child(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
  return Command{fs::path(kTestChild), std::move(args), std::move(env)};
}

std::string stage_name(RunStage s) {
  switch (s) {
    case RunStage::Spawn:
      return "Spawn";
    case RunStage::Write:
      return "Write";
    case RunStage::Wait:
      return "Wait";
    case RunStage::TimedOut:
      return "TimedOut";
  }
  return "?";
}

ProcessOutput run_ok(const Command& cmd, std::string_view input, milliseconds timeout) {
  RunOutcome r = run_process(cmd, input, timeout);
  EXPECT_TRUE(r.ok()) << stage_name(r.error().stage) << ": " << r.error().description;
  if (!r.ok()) return ProcessOutput{};
  EXPECT_TRUE(r.output().leftovers.empty()) << "pid " << r.output().leftovers.front().pid;
  return std::move(r.output());
}

std::optional<RunOutcome> run_watched(Command cmd, milliseconds timeout) {
  auto outcome = std::make_shared<std::promise<RunOutcome>>();
  auto done = outcome->get_future();
  std::thread runner([outcome, cmd = std::move(cmd), timeout] {
    outcome->set_value(run_process(cmd, "", timeout));
  });
  if (done.wait_for(timeout + kGenerous) != std::future_status::ready) {
    runner.detach();
    return std::nullopt;
  }
  runner.join();
  return done.get();
}

std::optional<RunOutcome> run_stopped_after(const Command& cmd, milliseconds bound,
                                            const std::function<bool(const RunOutcome&)>& reached) {
  milliseconds spent{0};
  for (;;) {
    std::optional<RunOutcome> r = run_watched(cmd, bound + kStartAllowance);
    spent += bound + kStartAllowance;
    if (!r || r->ok() || reached(*r) || spent >= kGenerous) return r;
    bound *= 2;
  }
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

char flood_byte(bool err, std::size_t i) {
  return err ? static_cast<char>((i % 241) ^ 0x5a) : static_cast<char>(i % 251);
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 17) % 256);
  return s;
}

test_processes::Recorded read_pid(const fs::path& pidfile) {
  return test_processes::read_record(pidfile);
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  // Named by process too: ctest runs each test in a process of its own, all at once.
  path_ = fs::path(::testing::TempDir()) / ("process_test_" + std::to_string(current_process_id()) +
                                            "_" + std::to_string(counter++));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

#ifndef _WIN32
namespace {

// Every open descriptor below 1024, with its /proc link target where there is one ("pipe:[N]",
// a path), so that a descriptor closed and reopened as something else counts as a change.
std::map<int, std::string> open_fds() {
  std::map<int, std::string> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags == -1) continue;
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[512];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    fds[fd] = (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") +
              ((flags & FD_CLOEXEC) ? " (close-on-exec)" : "");
  }
  return fds;
}

// The descriptors open now that were not open as they are in `before`, one a line.
std::string opened_since(const std::map<int, std::string>& before) {
  std::string out;
  for (const auto& [fd, target] : open_fds()) {
    const auto was = before.find(fd);
    if (was == before.end() || was->second != target) {
      out += std::to_string(fd) + " -> " + target + "\n";
    }
  }
  return out;
}

}  // namespace

void ProcessTest::SetUp() {
  // Where posix_spawn cannot close them in the child, every run marks what this process
  // inherited close-on-exec: that change of flags is the harness's, not a test's leak.
  if (!spawn_closes_descriptors()) mark_descriptors_close_on_exec();
  fds_before_ = open_fds();
}

void ProcessTest::TearDown() {
  // Only descriptors that appeared during the test, or now refer to something else, count:
  // whatever this process inherited is none of the test's business, and it may be anything
  // (a CI runner's pipes, a jobserver).  A short settling wait lets anything still closing
  // outside run_process's control finish first; a real leak stays and fails all the same.
  std::string opened = opened_since(fds_before_);
  for (int i = 0; i < 200 && !opened.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds{10});
    opened = opened_since(fds_before_);
  }
  EXPECT_EQ(opened, "") << "a run left a descriptor open";
  int status = 0;
  pid_t zombie = ::waitpid(-1, &status, WNOHANG);
  EXPECT_EQ(zombie, -1) << "a run left a child behind (waitpid gave " << zombie << ")";
}
#endif

}  // namespace harness::process_test
