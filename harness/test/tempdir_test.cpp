// Temporary directories: the name pattern, privacy, uniqueness under concurrency, registration
// as a live sandbox, removal of the whole tree on every path out (also of trees a tool made hard
// to remove, and never through a link), the warning for one that stays, and keeping the sandbox
// of a failed test when asked.
#include "harness/tempdir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "build_paths.hpp"
#include "harness/capture.hpp"
#include "harness/detail/live.hpp"
#include "harness/fs.hpp"
#include "harness/process.hpp"
#include "harness/test/test_processes.hpp"
#include "harness/warn.hpp"

namespace harness {
namespace {
namespace fs = std::filesystem;

TEST(TempDirTest, NameIsTmpAndSixLettersOrDigitsInTheSystemTempDir) {
  // value() is called on an rvalue, so the result gives up its TempDir and `dir` becomes the owner
  // that removes the directory.
  const TempDir dir = std::move(TempDir::create()).value();
  EXPECT_TRUE(dir.path().is_absolute());
  // Compared with a trailing separator on both sides: Windows writes its temp dir with one.
  EXPECT_EQ(dir.path().parent_path() / "", fs::absolute(fs::temp_directory_path()) / "");
  // regex_match has to cover the whole name, so a longer suffix or a prefix before the dot fails
  // too.
  EXPECT_TRUE(
      std::regex_match(path_to_utf8(dir.path().filename()), std::regex("\\.tmp[A-Za-z0-9]{6}")));
  EXPECT_TRUE(fs::is_directory(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TempDirTest, RemovedRecursivelyWhenDestroyedAndOwnershipMoves) {
  fs::path kept;
  {
    TempDir first = std::move(TempDir::create()).value();
    kept = first.path();
    ASSERT_TRUE(create_dirs(kept / "a" / "b").ok());
    ASSERT_TRUE(write_file(kept / "a" / "b" / "f", "x").ok());
    // Both owners live to the end of this block and are destroyed in reverse order: `second`
    // removes the tree, then `first`, with its empty path, has nothing left to remove.
    TempDir second(std::move(first));
    EXPECT_TRUE(first.path().empty());
    EXPECT_EQ(second.path(), kept);
    EXPECT_TRUE(fs::exists(kept));  // the moved-from owner removed nothing
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDirTest, ConcurrentCreatorsGetDistinctDirectories) {
  // Declared before `made`, so it is destroyed after it: the 400 directories go first, then the
  // parent that held them.
  const TempDir parent = std::move(TempDir::create()).value();
  constexpr int kThreads = 8, kEach = 50;
  // Sized before any thread starts and never resized, so each thread appends to its own made[t]
  // without a lock. Keeping the owners here also keeps every directory in place, so no name
  // becomes free for a second use.
  std::vector<std::vector<TempDir>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        made[t].push_back(std::move(TempDir::create_in(parent.path())).value());
    });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> paths;
  for (const auto& list : made) {
    for (const auto& d : list) paths.insert(d.path());
  }
  // The set drops duplicates, so a single name given out twice would leave 399 instead of 8 * 50 =
  // 400.
  EXPECT_EQ(paths.size(), std::size_t{kThreads * kEach});
}

TEST(TempDirTest, RegisteredAsALiveSandboxOfItsTestWhileItLives) {
  TestContext context(std::chrono::seconds{1}, {}, "some_test");
  ScopedTestContext scope(context);
  // Takes a new snapshot on each call, so the same check serves before the move, after it and
  // after removal. The test name must match as well as the path.
  auto registered = [](const fs::path& p) {
    const auto sandboxes = live::snapshot().sandboxes;
    return std::any_of(sandboxes.begin(), sandboxes.end(), [&](const live::SandboxEntry& e) {
      return e.path == p && e.test == "some_test";
    });
  };
  fs::path path;
  {
    TempDir first = std::move(TempDir::create()).value();
    path = first.path();
    EXPECT_TRUE(registered(path));
    // The entry has to survive the move: it may neither vanish with the emptied `first` nor wait
    // for a new registration.
    TempDir moved(std::move(first));
    EXPECT_TRUE(registered(path));
  }
  EXPECT_FALSE(registered(path));
}

TEST(TempDirTest, MissingParentIsAnError) {
  const TempDir parent = std::move(TempDir::create()).value();
  // create_in makes only the last level; it does not create the parent it is given.
  const auto made = TempDir::create_in(parent.path() / "missing");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().description, "No such file or directory");
}

// With --keep-sandboxes, a failing test's sandbox stays and is named in its output; a passing
// test's goes as always, and so does every sandbox without the option.
TEST(TempDirTest, KeptOnlyWhenItsTestFailsAndKeepingIsAsked) {
  struct Case {
    bool keep;
    bool failing;
  };
  for (const Case c :
       {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(std::string(c.keep ? "keeping, " : "not keeping, ") +
                 (c.failing ? "failing" : "passing"));
    TestContext context(std::chrono::seconds{1}, {}, "some_test", c.keep);
    fs::path path;
    {
      ScopedTestContext scope(context);
      try {
        TempDir dir = std::move(TempDir::create()).value();
        path = dir.path();
        ASSERT_TRUE(write_file(path / "state", "after the failed run").ok());
        if (c.failing) throw std::runtime_error("check failed");
      } catch (const std::runtime_error&) {
      }
    }
    const bool kept = c.keep && c.failing;
    EXPECT_EQ(fs::exists(path / "state"), kept);
    EXPECT_EQ(context.captured(), kept ? "sandbox kept: " + path_to_utf8(path) + "\n" : "");
    const auto sandboxes = live::snapshot().sandboxes;
    EXPECT_TRUE(std::none_of(sandboxes.begin(), sandboxes.end(), [&](const live::SandboxEntry& e) {
      return e.path == path;
    })) << "a kept sandbox is no longer the registry's to remove";
    std::error_code ec;
    fs::remove_all(path, ec);
  }
}

// A tool may move its sandbox away, or put something else in its place: the user is told, by a
// warning naming the test, and what stands at the path goes; a sandbox left as it was is silent.
struct CollectedWarnings final : WarningSink {
  void warning(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

TEST(TempDirTest, ASandboxMovedAwayOrReplacedIsNamedInAWarning) {
  const TempDir outside = std::move(TempDir::create()).value();
  ASSERT_TRUE(write_file(outside.path() / "precious", "x").ok());
  struct Case {
    const char* what;
    void (*change)(const fs::path& sandbox, const fs::path& elsewhere);
    const char* warning;  // after "TEST: sandbox PATH"; empty for none
  };
  const Case cases[] = {
      {"left alone", [](const fs::path&, const fs::path&) {}, ""},
      {"renamed away", [](const fs::path& s, const fs::path& e) { fs::rename(s, e / "gone"); },
       " is gone ("},
      {"removed", [](const fs::path& s, const fs::path&) { fs::remove_all(s); }, " is gone ("},
      {"replaced by a directory",
       [](const fs::path& s, const fs::path& e) {
         fs::rename(s, e / "moved");
         fs::create_directory(s);
         (void)write_file(s / "file", "x");
       },
       " is no longer the directory the suite made"},
      {"replaced by a link out",
       [](const fs::path& s, const fs::path& e) {
         fs::rename(s, e / "linked");
         fs::create_directory_symlink(e, s);
       },
       " is no longer the directory the suite made"},
  };
  std::error_code no_links;  // a Windows user without the right to make them
  fs::create_directory_symlink(outside.path(), outside.path() / "probe", no_links);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (no_links && std::string_view(c.what).ends_with("link out")) continue;
    const TempDir elsewhere = std::move(TempDir::create()).value();
    CollectedWarnings warnings;
    TestContext context(std::chrono::seconds{1}, {}, "moving_test");
    fs::path path;
    {
      const ScopedWarningSink sink(warnings);
      const ScopedTestContext scope(context);
      const TempDir dir = std::move(TempDir::create()).value();
      path = dir.path();
      c.change(path, elsewhere.path());
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "what stood at the path was removed";
    EXPECT_TRUE(fs::exists(outside.path() / "precious"));
    if (*c.warning == '\0') {
      EXPECT_TRUE(warnings.lines.empty()) << warnings.lines.front();
      continue;
    }
    ASSERT_EQ(warnings.lines.size(), 1u);
    EXPECT_TRUE(
        warnings.lines[0].starts_with("moving_test: sandbox " + path_to_utf8(path) + c.warning))
        << warnings.lines[0];
  }
}

#ifndef _WIN32
TEST(TempDirTest, PrivateToItsOwnerWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const mode_t old = ::umask(mask);
    auto made = TempDir::create();
    ::umask(old);
    const TempDir dir = std::move(made).value();
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST(TempDirTest, RemovalNeverFollowsALink) {
  const TempDir outside = std::move(TempDir::create()).value();
  ASSERT_TRUE(create_dirs(outside.path() / "dir").ok());
  ASSERT_TRUE(write_file(outside.path() / "dir" / "precious", "x").ok());
  fs::path path;
  {
    const TempDir dir = std::move(TempDir::create()).value();
    path = dir.path();
    // A walk that took this link for a directory would descend and delete `precious`; only the
    // link itself may go.
    fs::create_directory_symlink(outside.path() / "dir", path / "link-to-dir");
    fs::create_symlink(outside.path() / "dir" / "precious", path / "link-to-file");
  }
  // symlink_status looks at the name itself, so even a dangling link left at this path would count
  // as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists(outside.path() / "dir" / "precious"));
}

// A TMPDIR whose name holds an escape sequence and a byte that is no UTF-8: the warning names the
// sandbox with both escaped, never raw, and so does every message that quotes a path.
TEST(TempDirTest, APathFromOutsideShowsEscapedInWarnings) {
  const TempDir outer = std::move(TempDir::create()).value();
  const fs::path parent = outer.path() / "odd\x1B]0;title\x07\xFF";
  ASSERT_TRUE(create_dirs(parent).ok());
  CollectedWarnings warnings;
  TestContext context(std::chrono::seconds{1}, {}, "odd_test");
  {
    const ScopedWarningSink sink(warnings);
    const ScopedTestContext scope(context);
    const TempDir dir = std::move(TempDir::create_in(parent)).value();
    fs::remove(dir.path());
  }
  ASSERT_EQ(warnings.lines.size(), 1u);
  const std::string shown = path_to_utf8(outer.path()) + R"(/odd\x1B]0;title\x07\xFF/.tmp)";
  EXPECT_TRUE(warnings.lines[0].starts_with("odd_test: sandbox " + shown)) << warnings.lines[0];
  EXPECT_EQ(quoted(parent), "'" + path_to_utf8(outer.path()) + R"(/odd\x1B]0;title\x07\xFF')");
}

// Root removes anything whatever its permissions, so the helper becomes nobody first (and skips,
// with its reason, where it cannot).  It runs under a descriptor limit of 32 with a tree 40 deep:
// a walk that holds a descriptor per level runs out.
struct HelperRun {
  // Stays -1 when the helper gave no exit code; `err` then says why, and the tests print it with
  // their failed check.
  int exit_code = -1;
  std::string out, err;
};

HelperRun run_helper(std::vector<std::string> args) {
  // Goes in front of the options and the scenario name that the caller passed.
  if (::geteuid() == 0) args.insert(args.begin(), "--as-nobody");
  const RunOutcome r =
      run_process(Command{kSandboxRemover, std::move(args), {}}, "", std::chrono::seconds{60});
  if (!r.ok()) return HelperRun{-1, "", "helper run failed: " + r.error().description};
  return HelperRun{r.output().exit_code, r.output().out.bytes, r.output().err.bytes};
}

// A parent that nobody may remove its own entries from, as in /tmp, and that nobody can reach;
// nullopt where no temp dir is reachable by others.
std::optional<TempDir> shared_parent() {
  const fs::path where = test_processes::temp_parent_for_others();
  if (where.empty()) return std::nullopt;
  TempDir parent = std::move(TempDir::create_in(where)).value();
  fs::permissions(parent.path(), fs::perms::all | fs::perms::sticky_bit);
  return parent;
}

constexpr const char* kNoSharedParent =
    "no temp dir that nobody can reach: neither TMPDIR nor /tmp lets others through";

TEST(TempDirRemovalTest, RestoresOwnerPermissionsAndNeedsFewDescriptors) {
  const auto shared = shared_parent();
  if (!shared) GTEST_SKIP() << kNoSharedParent;
  const TempDir& parent = *shared;
  const HelperRun run = run_helper({"--fd-limit", "32", "locked-tree", parent.path().native()});
  if (run.exit_code == 77) GTEST_SKIP() << run.err;
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "") << "no warning: the sandbox went";
  ASSERT_FALSE(run.out.empty());
  const fs::path path = run.out.substr(0, run.out.size() - 1);
  EXPECT_EQ(path.parent_path(), parent.path());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(TempDirRemovalTest, ASandboxThatStaysIsNamedInOneWarning) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to leave an entry that the sandbox's owner cannot remove";
  }
  const auto shared = shared_parent();
  if (!shared) GTEST_SKIP() << kNoSharedParent;
  const TempDir& parent = *shared;
  const HelperRun run = run_helper({"foreign-entry", parent.path().native()});
  if (run.exit_code == 77) GTEST_SKIP() << run.err;
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string path = run.out.substr(0, run.out.size() - 1);
  EXPECT_EQ(run.err, "warning: could not remove sandbox " + path + ": " + path +
                         "/foreign/file: Permission denied\n");
  EXPECT_TRUE(fs::exists(fs::path(path) / "foreign" / "file"));
  EXPECT_FALSE(fs::exists(fs::path(path) / "own")) << "what could go went";
}

TEST(TempDirRemovalTest, ASandboxThatAnInterruptCannotRemoveIsNamedToo) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to leave an entry that the sandbox's owner cannot remove";
  }
  const auto shared = shared_parent();
  if (!shared) GTEST_SKIP() << kNoSharedParent;
  const TempDir& parent = *shared;
  const HelperRun run = run_helper({"--interrupted", "foreign-entry", parent.path().native()});
  if (run.exit_code == 77) GTEST_SKIP() << run.err;
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string path = run.out.substr(0, run.out.size() - 1);
  EXPECT_EQ(run.err, "warning: could not remove sandbox " + path + ": " + path +
                         "/foreign/file: Permission denied\n"
                         "interrupted by SIGINT; no test was running\n");
  EXPECT_TRUE(fs::exists(fs::path(path) / "foreign" / "file"));
  EXPECT_FALSE(fs::exists(fs::path(path) / "own")) << "what could go went";
}
#endif

}  // namespace
}  // namespace harness
