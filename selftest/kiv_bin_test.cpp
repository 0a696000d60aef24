// KIV_BIN byte for byte.  The tool path travels from the cmake command line through the cache and
// CMake's own code into a generated definition, and from there into the suite's spawn and its
// settings.json.  A path holding everything CMake could substitute or split (@HOME@, ${HOME},
// $<...>, a semicolon) and everything a C++ literal must escape (quotes, backslashes) must arrive
// exactly as written at every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "build_paths.hpp"
#include "harness/fs.hpp"
#include "harness/process.hpp"
#include "harness/tempdir.hpp"

namespace {
namespace fs = std::filesystem;

// The directory name that selftest/CMakeLists.txt gives the odd tool path, written out again here
// so that a change on CMake's side shows as a path the suite cannot spawn.
constexpr char kOddName[] = R"(a@HOME@b ${HOME} $<1:x> 'q' "dq" \b\ ;semi)";

fs::path odd_tool() {
  return fs::path(kOddToolDir) / kOddName / "kiv_recorder";
}

std::string read(const fs::path& p) {
  auto content = harness::read_file(p);
  return content.ok() ? content.value() : "<" + content.error().description + ">";
}

TEST(KivBinTest, AnOddPathIsSpawnedAndWrittenAsIs) {
  // The recorder at the odd path for the length of this test only.
  struct OddTool {
    OddTool() {
      fs::create_directories(odd_tool().parent_path());
      fs::copy_file(kRecorderTool, odd_tool(), fs::copy_options::overwrite_existing);
    }
    ~OddTool() { fs::remove_all(fs::path(kOddToolDir)); }
  } tool;
  auto records = harness::TempDir::create();
  auto temp = harness::TempDir::create();
  ASSERT_TRUE(records.ok() && temp.ok());

  const harness::Command suite{kOddPathSuite,
                               {"--exact", "hook_check_no_messages_returns_empty"},
                               {{"RECORD_DIR", harness::path_to_utf8(records.value().path())},
                                {"TMPDIR", harness::path_to_utf8(temp.value().path())}}};
  const auto outcome = harness::run_process(suite, "", std::chrono::seconds(120));
  ASSERT_TRUE(outcome.ok()) << outcome.error().description;
  EXPECT_EQ(outcome.output().exit_code, 0) << outcome.output().out.bytes;

  const fs::path record = records.value().path() / "test-session-empty-001-hook-check";
  const std::string path = odd_tool().string();
  EXPECT_EQ(read(record / "program"), path);
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  EXPECT_EQ(read(record / "home/.claude/settings.json"),
            R"({"env":{"KIV":")" + slashed + R"(","LIVE":")" + slashed + R"( live"},"hooks":{}})");
}

TEST(KivBinTest, AnOddPathSurvivesTheCommandLineAndTheCache) {
  auto tree = harness::TempDir::create();
  ASSERT_TRUE(tree.ok());
  const fs::path build = tree.value().path();
  const std::string path = odd_tool().string();
  const harness::Command configure{
      kCmakeCommand,
      {"-S", kSourceDir, "-B", build.string(), "-G", kCmakeGenerator, "-DKIV_BIN=" + path},
      {}};
  const auto outcome = harness::run_process(configure, "", std::chrono::seconds(240));
  ASSERT_TRUE(outcome.ok()) << outcome.error().description;
  ASSERT_EQ(outcome.output().exit_code, 0)
      << outcome.output().out.bytes << outcome.output().err.bytes;

  const std::string cache = read(build / "CMakeCache.txt");
  EXPECT_NE(cache.find("\nKIV_BIN:STRING=" + path + "\n"), std::string::npos);
  // The same definition as the odd suite's, which the test above shows to spawn the right path.
  EXPECT_EQ(read(build / "tests/hook_chain_kiv_bin/kiv_bin.cpp"), read(kOddPathDefinition));
}

}  // namespace
