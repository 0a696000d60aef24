// Run transcripts: every outcome of a run reads as what the tool did, with blanks and line ends
// visible and huge outputs cut.
#include "harness/capture.hpp"

#include <gtest/gtest.h>

#include "harness/text.hpp"

namespace harness {
namespace {

const Command kCommand{"/opt/kiv dir/kiv", {"hook-check"}, {{"HOME", "/tmp/.tmpAbC123"}}};

ProcessOutput output(int exit_code, std::string out, std::string err) {
  ProcessOutput o;
  o.exit_code = exit_code;
  o.out.bytes = std::move(out);
  o.err.bytes = std::move(err);
  return o;
}

TEST(CaptureTest, TranscriptOfEachOutcome) {
  struct Case {
    const char* what;
    RunOutcome outcome;
    std::string transcript;
  };
  const std::string head = "$ HOME=/tmp/.tmpAbC123 '/opt/kiv dir/kiv' hook-check\n";
  const Case cases[] = {
      {"finished", output(3, " \r\n", "kiv: \"x\"\t\x01"),
       head + "  exit code: 3\n  stdout: \" \\r\\n\"\n  stderr: \"kiv: \\\"x\\\"\\t\\x01\""},
      {"not started", RunError{RunStage::Spawn, "No such file or directory"},
       head + "  could not start: No such file or directory"},
      {"killed at the bound, with what it wrote so far",
       RunError{RunStage::TimedOut, "", 0, output(-1, "", "waiting\n")},
       head + "  killed: did not finish in time\n  stdout: \"\"\n  stderr: \"waiting\\n\""},
      {"input refused", RunError{RunStage::Write, "Broken pipe", 32, output(0, "", "")},
       head + "  writing its input failed: Broken pipe\n  exit code: 0\n  stdout: \"\"\n"
              "  stderr: \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_run(kCommand, c.outcome), c.transcript) << c.what;
}

TEST(CaptureTest, LongOutputIsCutOnACharacterBoundary) {
  // A three-byte character at every offset around the cut: the text shown stays valid UTF-8 and
  // says how much was left out.
  for (std::size_t at = 990; at < 1005; ++at) {
    const std::string text = std::string(at, 'a') + "\xE2\x82\xAC" + std::string(3000, 'b');
    const std::string quoted = quote_output(text, 1000);
    EXPECT_TRUE(is_valid_utf8(quoted)) << at;
    const auto tail = quoted.rfind("\" ... (");
    ASSERT_NE(tail, std::string::npos) << at;
    const std::size_t shown = tail - 1;  // between the quotes; nothing here needed escaping
    EXPECT_LE(shown, 1003u);
    EXPECT_EQ(quoted.substr(tail),
              "\" ... (" + std::to_string(text.size() - shown) + " more bytes)");
  }
  EXPECT_EQ(quote_output("short"), "\"short\"");
  EXPECT_EQ(quote_output("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(CaptureTest, LogGoesToTheCurrentTestOnly) {
  TestContext mine(std::chrono::seconds{7});
  {
    ScopedTestContext scope(mine);
    log("first");
    log("second");
    EXPECT_EQ(tool_timeout(), std::chrono::seconds{7});
  }
  EXPECT_EQ(mine.captured(), "first\nsecond\n");
  EXPECT_EQ(tool_timeout(), kDefaultToolTimeout);
}

}  // namespace
}  // namespace harness
