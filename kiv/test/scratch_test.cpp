// Killed rewrites leave nothing that piles up: a run killed while it writes the scratch file of
// the record of misses, the session cache or the notice memory, or just before it moves that file
// into place, leaves one scratch file, and a later run that rewrites the file takes it over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/test/fault_injection.hpp"
#include "kiv/test/test_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Every entry below `root` whose name has a scratch file's mark, by relative path.
std::vector<std::string> scratch_files(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().find(".tmp") != std::string::npos) {
      found.push_back(fs::relative(entry.path(), root).generic_string());
    }
  }
  return found;
}

TEST(ScratchFiles, KilledRewritesLeaveOneEachAndALaterRewriteTakesItOver) {
  if (const auto why = fault::unavailable()) GTEST_SKIP() << *why;
  struct Case {
    const char* file;     // the file rewritten
    const char* session;  // the session whose hook-check rewrites it
    const char* where;    // its directory below the home
  };
  const Case files[] = {
      {".session-misses", "nobody's", ".zel"},            // a miss records every perch
      {".session-cache", "sess", ".zel/kivery"},          // a hit found by the walk is cached
      {".kiv-noticed", "sess", ".zel/kivery/msg-agent"},  // a bad entry told is remembered
  };
  for (const Case& c : files) {
    for (const bool at_rename : {false, true}) {
      const std::string what = std::string(c.file) + (at_rename ? " at its move" : " at its write");
      test::TempHome home;
      const fs::path perch = test::make_perch(home.kivery(), "msg-agent", "sess");
      test::write_file(perch / "inbox" / "big.msg", "");
      fs::resize_file(perch / "inbox" / "big.msg", 2u << 20);
      const std::string scratch = std::string(c.file) + ".tmp";
      // A write is traced by the file it goes to, a rename by the names it is given.
      const fault::Injection kill =
          at_rename ? fault::Injection{"renameat", scratch, "signal=KILL", 1}
                    : fault::Injection{"write", (home.path() / c.where / scratch).string(),
                                       "signal=KILL", 1};
      const std::string input = std::string(R"({"session_id":")") + c.session + "\"}";
      const std::vector<std::pair<std::string, std::string>> env = {
          {"ZEL_HOME", home.root().string()}};
      for (int killed = 0; killed < 3; ++killed) {
        const test::Outcome run =
            fault::run_kiv(kill, {"hook-check"}, input, env, {"KIV_SESSION_ID"});
        EXPECT_EQ(run.code, -1) << what << ": not killed\n" << run.err;
        EXPECT_EQ(scratch_files(home.path()),
                  std::vector<std::string>{std::string(c.where) + "/" + scratch})
            << what << " after " << killed + 1 << " killed runs";
      }
      for (int later = 0; later < 2; ++later) {
        const test::Outcome run = test::run_kiv({"hook-check"}, input, env, {"KIV_SESSION_ID"});
        EXPECT_EQ(run.code, 0) << what << '\n' << run.err;
      }
      EXPECT_EQ(scratch_files(home.path()), std::vector<std::string>()) << what;
      EXPECT_TRUE(fs::is_regular_file(home.path() / c.where / c.file)) << what;
    }
  }
}

}  // namespace
}  // namespace kiv
