// The promises suite's fixtures against the seven's, byte for byte: the seven are run against
// kiv_recorder, which copies each sandbox it is shown; the promises' fixtures then lay down the
// same homes, and every entry of each, its name and bytes, must be the same.  Only what differs by
// nature is set aside: the process id in info.json, and the time in an inbox file's name.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "fixtures.hpp"
#include "harness/fs.hpp"
#include "harness/process.hpp"
#include "harness/tempdir.hpp"
#include "hook_chain/contract.hpp"
#include "kiv_bin.hpp"

// The promises' fixtures name the tool in settings.json as the seven's recorder build does.
const std::string_view kKivBin = kRecorderTool;

namespace {
namespace fs = std::filesystem;

// One of the seven's homes: whose record it is, and what its test lays down in the perch.
struct SevenHome {
  const char* record;  // the recorder's name for the run: session (or the suite's own) and command
  const char* agent;
  const char* session;
  void (*extras)(const fs::path& perch);
};

void none(const fs::path&) {}
void spool_and_flag(const fs::path& perch) {
  promises::seed_spool(perch);
  promises::write_sentinel(perch, contract::kHasMessagesFlag);
}
void idle_flag(const fs::path& perch) {
  promises::write_sentinel(perch, contract::kIdleReadyFlag);
}
void inbox_file(const fs::path& perch) {
  promises::write_inbox_message(perch, "late-sender", "Late message for idle drain");
}

const SevenHome kHomes[] = {
    {"test-session-empty-001-hook-check", "empty-agent", "test-session-empty-001", none},
    {"test-session-msg-002-hook-check", "msg-agent", "test-session-msg-002", spool_and_flag},
    {"test-session-idle-003-hook-check", "idle-agent", "test-session-idle-003", idle_flag},
    {"test-session-idle-004-hook-idle", "idle-set-agent", "test-session-idle-004", none},
    {"test-session-idle-drain-005-hook-idle", "idle-drain-agent", "test-session-idle-drain-005",
     inbox_file},
    {"test-session-cache-006-hook-check", "cache-agent", "test-session-cache-006", none},
    {"suite-own-session-deliver", "chain-agent", "test-session-chain-007", none},
};

// Every entry below `home`: its name ('/' between parts) and bytes ("dir" for a directory), with
// the process id and an inbox file's time set aside.
std::map<std::string, std::string> entries(const fs::path& home) {
  static const std::regex inbox_time("/inbox/[1-9][0-9]{18}-99999\\.msg$");
  static const std::regex pid("\"pid\":[0-9]+,");
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    std::string name = entry.path().lexically_relative(home).generic_string();
    name = std::regex_replace(name, inbox_time, "/inbox/TIME-99999.msg");
    std::string bytes = "dir";
    if (!entry.is_directory()) bytes = harness::read_file(entry.path()).value();
    tree[name] = std::regex_replace(bytes, pid, "\"pid\":PID,");
  }
  return tree;
}

class PromisesFixturesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    records_ = new harness::TempDir(std::move(harness::TempDir::create()).value());
    const harness::Command suite{kRecorderSuite,
                                 {"--test-threads", "7"},
                                 {{"RECORD_DIR", harness::path_to_utf8(records_->path())},
                                  {"KIV_SESSION_ID", "suite-own-session"}}};
    auto outcome = harness::run_process(suite, "", std::chrono::seconds(120));
    ASSERT_TRUE(outcome.ok()) << outcome.error().description;
  }
  static void TearDownTestSuite() { delete records_; }
  static harness::TempDir* records_;
};
harness::TempDir* PromisesFixturesTest::records_ = nullptr;

TEST_F(PromisesFixturesTest, EveryHomeLaidDownAsTheSevenLayItDown) {
  for (const SevenHome& seven : kHomes) {
    const fs::path recorded = records_->path() / seven.record / "home";
    ASSERT_TRUE(fs::is_directory(recorded)) << seven.record;
    const promises::SandboxHome home = promises::setup_home();
    seven.extras(promises::create_agent(home.path(), seven.agent, seven.session));
    const auto laid = entries(home.path());
    const auto seen = entries(recorded);
    std::vector<std::string> laid_names, seen_names;
    for (const auto& [name, bytes] : laid) laid_names.push_back(name);
    for (const auto& [name, bytes] : seen) seen_names.push_back(name);
    ASSERT_EQ(laid_names, seen_names) << seven.record;
    for (const auto& [name, bytes] : seen) {
      // Named, not shown: a spool's bytes would fill the screen.
      EXPECT_TRUE(laid.at(name) == bytes) << seven.record << ": " << name << " differs";
    }
  }
}

}  // namespace
