// Crashes at random moments: hook-checks and delivers killed at a random point of their run (the
// harness's bounded run kills the child at its bound: SIGKILL to its process group on POSIX,
// TerminateProcess on Windows, so the test is the same on both), over and over, while inbox files
// are laid down.  Every message that was waiting must be shown by some hook-check that exited 0:
// every inbox file laid down and every delivery that was confirmed (deliver exited 0).  A killed
// delivery may or may not have landed; none may be lost.
// A hook-check counts as having shown what its output holds when it exited 0, or when its whole
// document was out before the kill struck.  Repeats are counted too: no document holds a message
// twice, and a message is shown at most once more than the hook-checks that were killed after
// their whole document showing it was out (the one window where no tool can know it was seen).
//
// The moments come from a seeded generator; KIV_CRASH_SEED replays a failed run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "build_paths.hpp"
#include "kiv/test/test_support.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace kiv {
namespace {

using test::Outcome;

// Under Wine a process start costs some ten times what it costs on Linux: a thousand kills took
// five minutes there on two loaded cores, a third of the Windows test run.  Three hundred random
// moments over the same few milliseconds of a run still cover every step of a hook-check.
#ifdef _WIN32
constexpr int kKillsWanted = 300;
#else
constexpr int kKillsWanted = 1000;
#endif
// Generous: only there so that a machine far slower than expected still ends the test.
constexpr auto kTimeLimit = std::chrono::minutes(8);

// Every "crash-..." body in a hook-check's output, with how often it occurs there.
std::map<std::string, int> collect(const std::string& output) {
  std::map<std::string, int> found;
  const std::string tag = "crash-";
  for (auto at = output.find(tag); at != std::string::npos; at = output.find(tag, at + 1)) {
    auto end = at + tag.size();
    while (end < output.size() &&
           (std::isalnum(static_cast<unsigned char>(output[end])) || output[end] == '-')) {
      ++end;
    }
    ++found[output.substr(at, end - at)];
    at = end - 1;
  }
  return found;
}

// What the hook-checks showed, message by message.
struct Shown {
  std::map<std::string, int> times;             // in documents that count as shown
  std::map<std::string, int> killed_after_out;  // ... of which by runs killed after the document
  std::vector<std::string> twice_in_one;        // "<message> x<n>" for a document that repeated it
  std::map<std::string, std::string> where;     // the runs that showed it, for a failure's report
  int runs = 0;

  void add(const std::string& output, bool killed) {
    ++runs;
    for (const auto& [body, n] : collect(output)) {
      ++times[body];
      where[body] += " #" + std::to_string(runs) + (killed ? " (killed after it)" : "");
      if (killed) ++killed_after_out[body];
      if (n > 1) twice_in_one.push_back(body + " x" + std::to_string(n));
    }
  }
  bool has(const std::string& body) const { return times.count(body) != 0; }
};

#ifndef _WIN32
// POSIX only, a few lines of its own: the harness's bounded run stops reading at its bound, so it
// cannot tell what a child killed there had already written, nor that one which had just exited 0
// was not killed at all.  This runs `kiv hook-check` with the test's environment, sends SIGKILL
// at `bound`, and still drains both pipes and takes the real exit status.
Outcome kill_at(const std::vector<std::string>& args, const std::string& input,
                const std::vector<std::pair<std::string, std::string>>& env,
                std::chrono::milliseconds bound) {
  Outcome result;
  int in[2], out[2];
  if (!test::cloexec_pipe(in) || !test::cloexec_pipe(out)) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> strings = {kReferenceKiv};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("KIV_SESSION_ID=", 0) == 0) continue;
    environment.push_back(text);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc == 0) (void)!::write(in[1], input.data(), input.size());  // a pipe's buffer holds it
  ::close(in[1]);
  if (rc != 0) {
    ::close(out[0]);
    return result;
  }
  const auto kill_time = std::chrono::steady_clock::now() + bound;
  bool killed = false;
  char buffer[65536];
  for (;;) {
    int wait_ms = -1;
    if (!killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          kill_time - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    pollfd fd{out[0], POLLIN, 0};
    const int ready = ::poll(&fd, 1, wait_ms);
    if (ready == 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    if (ready < 0) continue;
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  result.timed_out = WIFSIGNALED(status);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // stdout and stderr share the pipe: the document is the line that starts with '{'.
  const auto document = result.out.find("{\"hookSpecificOutput\"");
  result.err = result.out.substr(0, document == std::string::npos ? result.out.size() : document);
  result.out = document == std::string::npos ? "" : result.out.substr(document);
  return result;
}
#else
Outcome kill_at(const std::vector<std::string>& args, const std::string& input,
                const std::vector<std::pair<std::string, std::string>>& env,
                std::chrono::milliseconds bound) {
  return test::run_kiv(args, input, env, {"KIV_SESSION_ID"}, bound);
}
#endif

TEST(Crash, KilledHookChecksAndDeliversLoseNothing) {
  std::uint64_t seed = 20261220;
  if (const char* text = std::getenv("KIV_CRASH_SEED")) seed = std::strtoull(text, nullptr, 10);
  SCOPED_TRACE("KIV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);

  const test::TempHome home;
  const fs::path perch = test::make_perch(home.kivery(), "crash-agent", "crash-session");
  const std::vector<std::pair<std::string, std::string>> env = {{"ZEL_HOME", home.root().string()}};
  const std::vector<std::string> unset = {"KIV_SESSION_ID"};
  const std::string document = R"({"session_id":"crash-session"})";
  const auto bound = [&](int longest_ms) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(1, longest_ms)(random));
  };

  std::set<std::string> waiting;  // laid down or confirmed
  Shown shown;
  std::vector<std::string> failures;
  int kills = 0, rounds = 0;
  const auto give_up = std::chrono::steady_clock::now() + kTimeLimit;
  while (kills < kKillsWanted && std::chrono::steady_clock::now() < give_up) {
    ++rounds;
    for (int i = 0; i < 3; ++i) {
      const std::string body = "crash-inbox-" + std::to_string(rounds) + "-" + std::to_string(i);
      test::write_file(perch / "inbox" / (std::to_string(rounds * 10 + i) + "-1.msg"),
                       "__REPLY_TO__:s\n" + body);
      waiting.insert(body);
    }
    for (int i = 0; i < 2; ++i) {
      const std::string body = "crash-spool-" + std::to_string(rounds) + "-" + std::to_string(i);
      const Outcome r = i == 0 ? kill_at({"deliver", "crash-agent", "s"}, body, env, bound(20))
                               : test::run_kiv({"deliver", "crash-agent", "s"}, body, env, unset);
      if (r.code == 0) {
        waiting.insert(body);
      } else if (!r.timed_out) {
        failures.push_back("deliver exit " + std::to_string(r.code) + ": " + r.err);
      }
    }
    for (int i = 0; i < 3; ++i) {
      const Outcome r = kill_at({"hook-check"}, document, env, bound(15));
      if (r.timed_out) {
        ++kills;
        // Killed after its whole document was out: the kill came after the hand-over, in the
        // last moments before the exit, where no tool can keep a promise (only the host learns
        // the exit status).  What the document holds counts as shown; a kill before the end of
        // the document must lose nothing.
        const bool whole = r.out.size() >= 3 && r.out.compare(r.out.size() - 3, 3, "}}\n") == 0;
        shown.add(whole ? r.out : "", /*killed=*/true);
      } else if (r.code == 0) {
        shown.add(r.out, /*killed=*/false);
        if (!r.err.empty()) failures.push_back("hook-check stderr: " + r.err);
      } else {
        failures.push_back("hook-check exit " + std::to_string(r.code) + ": " + r.err);
      }
    }
  }
  // Unkilled runs until nothing is left: a run that finds only the locks of dead runs shows
  // nothing, and tells of what waits beyond its bounds by raising the flag.
  for (int i = 0; i < 40; ++i) {
    const Outcome r = test::run_kiv({"hook-check"}, document, env, unset);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    shown.add(r.out, /*killed=*/false);
    if (r.out.empty() && !fs::exists(perch / ".has-messages")) break;
  }

  int repeats = 0, allowed = 0;
  std::vector<std::string> too_often;
  for (const auto& [body, times] : shown.times) {
    const auto killed = shown.killed_after_out.find(body);
    const int excused = killed == shown.killed_after_out.end() ? 0 : killed->second;
    repeats += times - 1;
    allowed += excused;
    if (times > 1 + excused) {
      too_often.push_back(body + " shown " + std::to_string(times) + " times, " +
                          std::to_string(excused) + " by runs killed after their output: by" +
                          shown.where[body]);
    }
  }
  std::cout << "[ crash    ] " << kills << " killed hook-checks in " << rounds << " rounds, "
            << waiting.size() << " messages, " << repeats << " shown again (" << allowed
            << " by runs killed after their output)\n";
  for (const std::string& twice : shown.twice_in_one) {
    ADD_FAILURE() << "one document held " << twice;
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(too_often.size(), 5); ++i) {
    ADD_FAILURE() << too_often[i];
  }
  EXPECT_EQ(too_often.size(), 0u);
  EXPECT_GE(kills, kKillsWanted) << "ran out of time";
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  std::vector<std::string> lost;
  for (const std::string& body : waiting) {
    if (!shown.has(body)) lost.push_back(body);
  }
  if (!lost.empty()) {
    // Where the first few went, for whoever replays the seed.
    std::string where;
    for (std::size_t i = 0; i < std::min<std::size_t>(lost.size(), 5); ++i) {
      where += "\n  " + lost[i] + ":";
      for (const auto& entry : fs::recursive_directory_iterator(perch)) {
        if (entry.is_regular_file() && entry.path().extension() == ".msg" &&
            test::read_file(entry.path()).find(lost[i]) != std::string::npos) {
          where += " " + fs::relative(entry.path(), perch).generic_string();
        }
      }
      for (const auto& row : test::rows(perch / "spool.db")) {
        if (row.body == lost[i]) where += " spool row delivered=" + std::to_string(row.delivered);
      }
    }
    ADD_FAILURE() << lost.size() << " lost:" << where;
  }
  EXPECT_TRUE(fs::is_empty(perch / "inbox"));
  // What dead runs left has been taken over and finished, their locks included.  A run killed
  // between creating its scratch lock and moving it into place leaves that empty file, which
  // holds nothing and goes once it is old enough not to be a live run's.
  for (const auto& entry : fs::directory_iterator(perch / ".handover")) {
    if (entry.path().extension() == ".new" && fs::file_size(entry.path()) == 0) continue;
    ADD_FAILURE() << "left in the holding place: " << entry.path().filename();
  }
  for (const auto& row : test::rows(perch / "spool.db")) {
    EXPECT_EQ(row.delivered, 1) << row.body;
  }
}

}  // namespace
}  // namespace kiv
