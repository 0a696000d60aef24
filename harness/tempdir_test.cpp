// Temporary directories: the name pattern, uniqueness under concurrency, and removal of the whole
// tree on every path out, including a move.
#include "harness/tempdir.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "harness/fs.hpp"

namespace harness {
namespace {
namespace fs = std::filesystem;

TEST(TempDirTest, NameIsTmpAndSixLettersOrDigitsInTheSystemTempDir) {
  const TempDir dir = std::move(TempDir::create()).value();
  EXPECT_TRUE(dir.path().is_absolute());
  // Compared with a trailing separator on both sides: Windows writes its temp dir with one.
  EXPECT_EQ(dir.path().parent_path() / "", fs::absolute(fs::temp_directory_path()) / "");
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
    TempDir second(std::move(first));
    EXPECT_TRUE(first.path().empty());
    EXPECT_EQ(second.path(), kept);
    EXPECT_TRUE(fs::exists(kept));  // the moved-from owner removed nothing
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDirTest, ConcurrentCreatorsGetDistinctDirectories) {
  const TempDir parent = std::move(TempDir::create()).value();
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::vector<TempDir>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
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
  EXPECT_EQ(paths.size(), std::size_t{kThreads * kEach});
}

TEST(TempDirTest, MissingParentIsAnError) {
  const TempDir parent = std::move(TempDir::create()).value();
  const auto made = TempDir::create_in(parent.path() / "missing");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().description, "No such file or directory");
}

}  // namespace
}  // namespace harness
