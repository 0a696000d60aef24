// Run transcripts: every outcome of a run reads as what the tool was given and what it did, with
// blanks and line ends visible and huge outputs cut, and the command line, pasted into a shell,
// runs the same program with the same input, arguments and environment.
#include "harness/transcript.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "harness/capture.hpp"
#include "harness/fs.hpp"
#include "harness/tempdir.hpp"
#include "harness/text.hpp"

namespace harness {
namespace {
namespace fs = std::filesystem;

// The program path has a space, so the expected lines hold it in single quotes; the value of HOME
// has only characters that shell_quote leaves bare.
const Command kCommand{"/opt/kiv dir/kiv", {"hook-check"}, {{"HOME", "/tmp/.tmpAbC123"}}};
// Nothing here needs escaping by printf_format, while quote_output puts a backslash before each
// double quote. The same input therefore reads differently on the command line and on the stdin
// line.
constexpr std::string_view kInput = R"({"session_id":"x"})";
constexpr std::string_view kShown[] = {"HOME", "ZEL_HOME", "KIV_SESSION_ID"};

// A lookup over a fixed map, so that expected lines do not depend on the environment the tests run
// in. The lambda owns the map and can outlive this call. A missing name gives nullopt, which
// shell_command skips; an empty value would still be printed, as NAME=''.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// How the transcript names signal NUMBER after its number: " (SIGSEGV)" where the system has
// names for signals, nothing where it has none (Windows).
std::string name_of(int number) {
  const std::string_view name = harness::signal_name(number);
  return name.empty() ? "" : " (" + std::string(name) + ")";
}

// A finished run whose outputs were kept whole: total equals the bytes held, so no "bytes not
// kept" note appears. Tests then change single fields to get the other outcomes.
ProcessOutput output(int exit_code, std::string out, std::string err) {
  ProcessOutput o;
  o.exit_code = exit_code;
  o.out.bytes = std::move(out);
  // Counted from the member, since `out` has been moved from by now.
  o.out.total = o.out.bytes.size();
  o.err.bytes = std::move(err);
  o.err.total = o.err.bytes.size();
  return o;
}

TEST(TranscriptTest, TranscriptOfEachOutcome) {
  // The two lines each transcript below starts with. describe_run puts a newline before each later
  // line and none after the last, so the newline that ends this head belongs to the line that
  // follows it.
  const std::string head =
      "$ printf '{\"session_id\":\"x\"}' | HOME=/tmp/.tmpAbC123 '/opt/kiv dir/kiv' hook-check\n"
      "  stdin: \"{\\\"session_id\\\":\\\"x\\\"}\"\n";
  // 1000 bytes kept of 20,000,000 written, to show both cuts at once. The opening quote counts
  // towards the limit, so 999 characters are shown and 1 more is reported; the other 20,000,000 -
  // 1000 = 19,999,000 were not kept.
  ProcessOutput flood = output(0, std::string(1000, 'y'), "");
  flood.out.total = 20'000'000;
  ProcessOutput left_behind = output(0, "", "");
  left_behind.leftovers = {{12345, "sleep"}};
  ProcessOutput two_left = output(0, "", "");
  // The second has an empty name, so only its pid is listed, without a colon.
  two_left.leftovers = {{12345, "sleep"}, {12346, ""}};
  ProcessOutput segfault = output(-1, "", "");
  segfault.signal = 11;
  ProcessOutput unnamed_signal = output(-1, "", "");
  unnamed_signal.signal = 77;
  ProcessOutput held = output(0, "", "");
  // Two flags work together: the one on the stream makes describe_held_output speak at all, and
  // the one on the leftover process lets it name the holder.
  held.out.held = true;
  held.leftovers = {{12345, "sleep", true, false}};
  ProcessOutput held_unseen = output(0, "", "");
  // Both streams are marked as held but no leftover process is marked as holding them, which leads
  // to the wording that names no process.
  held_unseen.out.held = held_unseen.err.held = true;
  held_unseen.leftovers = {{12345, "sleep"}};

  struct Case {
    const char* what;
    RunOutcome outcome;
    std::string transcript;
  };
  // The stage decides which lines appear. Spawn has no output to show; Write keeps the exit code,
  // as the child still ended; Wait and TimedOut leave it out. A timeout with a held output is the
  // exception: it shows the exit code and replaces "did not finish in time" with the line about
  // the holder.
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
      {"wait failed, with what was read before",
       RunError{RunStage::Wait, "Interrupted system call", 4, output(-1, "partial", "")},
       head + "  waiting for it failed: Interrupted system call\n  stdout: \"partial\"\n"
              "  stderr: \"\""},
      {"more output than was kept", flood,
       head + "  exit code: 0\n  stdout: \"" + std::string(999, 'y') +
           "\" ... (1 more bytes) ... (19999000 bytes not kept)\n  stderr: \"\""},
      {"a process left running", left_behind,
       head + "  exit code: 0\n  stdout: \"\"\n  stderr: \"\"\n"
              "  left 1 process running (pid 12345: sleep); killed"},
      {"killed by a signal", segfault,
       head + "  exit code: -1\n  killed by signal 11" + name_of(11) +
           "\n  stdout: \"\"\n  stderr: \"\""},
      {"killed by a signal without a known name", unnamed_signal,
       head + "  exit code: -1\n  killed by signal 77\n  stdout: \"\"\n  stderr: \"\""},
      {"ended in time, its output held past the bound by what it left",
       RunError{RunStage::TimedOut, "", 0, held},
       head + "  exit code: 0\n  stdout: \"\"\n  stderr: \"\"\n"
              "  process 12345 (sleep), which it left running, held its standard output open past "
              "the bound\n"
              "  left 1 process running (pid 12345: sleep); killed"},
      {"both outputs held by a process the system does not name as their holder",
       RunError{RunStage::TimedOut, "", 0, held_unseen},
       head + "  exit code: 0\n  stdout: \"\"\n  stderr: \"\"\n"
              "  a process it left running held its standard output and standard error open past "
              "the bound\n"
              "  left 1 process running (pid 12345: sleep); killed"},
      {"two left, one without a name", two_left,
       head + "  exit code: 0\n  stdout: \"\"\n  stderr: \"\"\n"
              "  left 2 processes running (pid 12345: sleep, pid 12346); killed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_run(kCommand, kInput, c.outcome, {}, environment({})), c.transcript)
        << c.what;
  }
}

TEST(TranscriptTest, CommandLineShowsWhatTheToolInherited) {
  // HOME is here to be hidden by the command's own setting, and the session value has a space so
  // that it must be quoted.
  const auto env = environment({{"HOME", "/root"}, {"KIV_SESSION_ID", "outer session"}});
  struct Case {
    const char* what;
    Command command;
    std::string line;
  };
  Command unsetting = kCommand;
  // KIV_SESSION_ID is in the environment above, yet being removed it must be neither assigned nor
  // named in the trailing comment.
  unsetting.unset = {"KIV_SESSION_ID", "ZEL_HOME"};
  const Case cases[] = {
      {"set variables hide inherited ones; unset ones are not shown", kCommand,
       "printf 'in' | KIV_SESSION_ID='outer session' HOME=/tmp/.tmpAbC123 '/opt/kiv dir/kiv' "
       "hook-check  # inherited: KIV_SESSION_ID"},
      {"removed variables, in a subshell of their own", unsetting,
       "printf 'in' | (unset KIV_SESSION_ID ZEL_HOME; HOME=/tmp/.tmpAbC123 '/opt/kiv dir/kiv' "
       "hook-check)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_command(c.command, "in", kShown, env), c.line) << c.what;
  }
  // Names that the lookup does not find leave no trace: no assignment and no "# inherited" note.
  EXPECT_EQ(shell_command(kCommand, "in", kShown, environment({})),
            "printf 'in' | HOME=/tmp/.tmpAbC123 '/opt/kiv dir/kiv' hook-check");
  // Quoting of values, program and arguments.
  EXPECT_EQ(
      shell_command(Command{"/bin/it's", {"deliver", "", "a b", "x;y", "$HOME", "~"}, {{"V", "'"}}},
                    "in"),
      "printf 'in' | V=''\\''' '/bin/it'\\''s' deliver '' 'a b' 'x;y' '$HOME' '~'");
}

TEST(TranscriptTest, PrintfFormatEscapesWhatAShellOrPrintfWouldChange) {
  // Escapes have three octal digits, 012 for 10, so a digit that follows in the text cannot be
  // read as part of one.
  EXPECT_EQ(printf_format("Chain test message\n"), "'Chain test message\\012'");
  // The percent sign (37, octal 045), the backslash (134) and the single quote (047) are escaped.
  // The double quote, dollar and backtick mean nothing inside single quotes and stay.
  EXPECT_EQ(printf_format("%s \\ ' \"$x`"), "'\\045s \\134 \\047 \"$x`'");
  // The length is given because the NUL would otherwise end the view at once. Bytes from 0x7F up
  // are escaped one by one, so 0xC3 0xA9 becomes \303\251 whether or not it is valid UTF-8.
  EXPECT_EQ(printf_format(std::string_view("\0\x7F\xC3\xA9\t", 5)), "'\\000\\177\\303\\251\\011'");
  // The quotes must stay: without them printf would get no format argument.
  EXPECT_EQ(printf_format(""), "''");
}

TEST(TranscriptTest, LogRunRecordsTheTranscriptAndWarnsOfLeftovers) {
  ProcessOutput left_behind = output(0, "", "");
  left_behind.leftovers = {{12345, "sleep"}};
  TestContext context(std::chrono::seconds{1}, {}, "some_test");
  testing::internal::CaptureStderr();
  {
    ScopedTestContext scope(context);
    log_run(kCommand, kInput, output(0, "", ""));
    log_run(kCommand, kInput, left_behind);
  }
  // An exact match, so it also shows that the run without leftovers gave no warning and that
  // neither transcript went to stderr while the context was in scope.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: some_test: hook-check left 1 process running (pid 12345: sleep); killed\n");
  // Outside a test the transcript goes to stderr too, and there is no test to name.
  testing::internal::CaptureStderr();
  // With no arguments to name the run by, the warning falls back on the program's file name.
  log_run(Command{"/usr/bin/tool", {}, {}}, "", left_behind);
  EXPECT_TRUE(testing::internal::GetCapturedStderr().ends_with(
      "\nwarning: tool left 1 process running (pid 12345: sleep); killed\n"));
  // Each transcript starts with a dollar sign, and this command and input hold no other. Two means
  // both runs inside the scope were recorded and the one after it was not.
  EXPECT_EQ(std::count(context.captured().begin(), context.captured().end(), '$'), 2);
  EXPECT_NE(context.captured().find("  left 1 process running (pid 12345: sleep); killed\n"),
            std::string::npos)
      << context.captured();
}

// What a tool's helper calls itself is the tool's to choose: its name never reaches the terminal
// raw, whether it forges a summary line or is no UTF-8.
TEST(TranscriptTest, LeftoverNamesShowEscaped) {
  const std::vector<LeftoverProcess> left = {{7, "\x1B[2K\rtest result: ok\n"},
                                             {8,
                                              "a\xFF\xC3"
                                              "b"}};
  EXPECT_EQ(describe_leftovers(left),
            "left 2 processes running (pid 7: \\x1B[2K\\rtest result: ok\\n, pid 8: "
            "a\\xFF\\xC3b); killed");
  ProcessOutput held = output(0, "", "");
  held.out.held = true;
  held.leftovers = {{9,
                     "\x9B"
                     "31m",
                     true, false}};
  EXPECT_EQ(describe_held_output(held),
            "process 9 (\\x9B31m), which it left running, held its standard output open");
}

TEST(TranscriptTest, LongOutputIsCutOnACharacterBoundary) {
  // A three-byte character at every offset around the cut: the text shown stays valid UTF-8 and
  // says how much was left out.
  for (std::size_t at = 990; at < 1005; ++at) {
    const std::string text = std::string(at, 'a') + "\xE2\x82\xAC" + std::string(3000, 'b');
    const std::string quoted = quote_output(text, 1000);
    EXPECT_TRUE(is_valid_utf8(quoted)) << at;
    const auto tail = quoted.rfind("\" ... (");
    ASSERT_NE(tail, std::string::npos) << at;
    // `tail` is the index of the closing quote, so taking off the opening one leaves the bytes
    // between them.
    const std::size_t shown = tail - 1;  // between the quotes; nothing here needed escaping
    // The limit may be passed only to finish a character. With at = 998 the lead byte brings the
    // text to 1000 with its quote, and the two continuation bytes still follow: 1001 shown, 3000
    // left out.
    EXPECT_LE(shown, 1003u);
    EXPECT_EQ(quoted.substr(tail),
              "\" ... (" + std::to_string(text.size() - shown) + " more bytes)");
  }
  EXPECT_EQ(quote_output("short"), "\"short\"");
  EXPECT_EQ(quote_output("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

// No byte of a tool's output reaches the terminal as a command to it: C0, DEL and C1 (in UTF-8,
// U+0080 to U+009F, among them CSI) show escaped; other text as it is.
TEST(TranscriptTest, ControlCharactersShowEscaped) {
  EXPECT_EQ(quote_output("\x1B[2J\x1B]0;T\x07\x7F"), R"("\x1B[2J\x1B]0;T\x07\x7F")");
  // The literal is split because a hex escape takes in every hex digit after it, here the 31.
  EXPECT_EQ(quote_output("\xC2\x9B"
                         "31m \xC2\x85 \xC2\x9F"),
            R"("\x9B31m \x85 \x9F")");
  // 0xA0 after 0xC2 is just past C1. The 0x80 in the last character follows another lead byte, so
  // it is not taken for a control character.
  EXPECT_EQ(quote_output("\xC2\xA0\xC3\xA9 \xE2\x80\xAE"), "\"\xC2\xA0\xC3\xA9 \xE2\x80\xAE\"");
}

// Only the start of a long output is decoded for its transcript; what is shown, and the count of
// what is not, must be what decoding all of it gives, whatever sequence the start ends inside.
TEST(TranscriptTest, LongOutputShowsTheStartOfItsWholeDecoding) {
  struct Case {
    std::string bytes;
    const char* what;
  };
  std::vector<Case> cases = {
      {std::string(100'000, '\xFF'), "invalid bytes"},
      {std::string(5'000, '\x80'), "continuation bytes alone"},
      {[] {
         // Each pair lacks its third byte and decodes to one U+FFFD, so two bytes in give three
         // out.
         std::string s;
         while (s.size() < 5'000) s += "\xE2\x82";
         return s;
       }(),
       "cut-off sequences"},
  };
  // quote_output looks for a place to split from byte 1008 on (limit + 8), and these offsets slide
  // the multibyte sequences across it. With at = 1007, byte 1008 is inside the first sequence, so
  // the split moves to 1011, where the next begins.
  for (std::size_t at = 1000; at < 1012; ++at) {
    cases.push_back({std::string(at, 'a') + "\xF0\x9F\x98\x80\xF0\x9F\x98" +
                         std::string(3, '\x80') + std::string(3000, 'b'),
                     "a four-byte character and a cut-off one near the cut"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.bytes.size()) + " bytes");
    const std::string whole = decode_utf8_lossy(c.bytes);
    EXPECT_EQ(decoded_utf8_lossy_size(c.bytes), whole.size());
    const std::string quoted = quote_output(c.bytes, 1000);
    const auto tail = quoted.rfind("\" ... (");
    ASSERT_NE(tail, std::string::npos);
    const std::string shown = quoted.substr(1, tail - 1);  // nothing here needs escaping
    EXPECT_TRUE(whole.starts_with(shown));
    // The count is in decoded bytes, not input bytes: 100,000 bytes of 0xFF decode to 300,000, of
    // which 999 are shown and 299,001 reported.
    EXPECT_EQ(quoted.substr(tail),
              "\" ... (" + std::to_string(whole.size() - shown.size()) + " more bytes)");
  }
}

#ifndef _WIN32
// Runs a transcript's command line as a user pasting it would.
ProcessOutput run_in_shell(const std::string& line,
                           std::vector<std::pair<std::string, std::string>> shell_env = {}) {
  // The shell itself gets empty input; the program's input comes from the printf within the line.
  const RunOutcome outcome = run_process(Command{"/bin/sh", {"-c", line}, std::move(shell_env)}, "",
                                         std::chrono::seconds{60});
  // Not an ASSERT, which cannot be used in a function that returns a value. The error is read only
  // when the expectation fails, as the streamed message is skipped otherwise.
  EXPECT_TRUE(outcome.ok()) << outcome.error().description;
  return outcome.ok() ? outcome.output() : ProcessOutput{};
}

TEST(TranscriptTest, PastedCommandRunsTheSameProgramWithTheSameInput) {
  // The program in a directory whose name needs quoting.
  const TempDir dir = std::move(TempDir::create()).value();
  const fs::path program = dir.path() / "it's a dir" / "child";
  ASSERT_TRUE(create_dirs(program.parent_path()).ok());
  fs::copy_file(kTestChild, program);

  const std::string inputs[] = {
      "Chain test message\n",
      R"({"session_id":"test-session-chain-007"})",
      "%s %d %% %b \\n \\ \\\\ ' '' \" $HOME `true` !x \r\n",
      "caf\xC3\xA9 \xE2\x82\xAC \xFF\xFE end",
      std::string("nul\0byte\n\n", 11),
      "",
  };
  for (const auto& input : inputs) {
    const std::string line = shell_command(Command{program, {"echo"}, {}}, input);
    const ProcessOutput o = run_in_shell(line);
    EXPECT_EQ(o.exit_code, 0) << line;
    EXPECT_EQ(o.out.bytes, input) << line;
  }

  const auto exits = run_in_shell(shell_command(Command{program, {"exit", "3"}, {}}, "x\n"));
  EXPECT_EQ(exits.exit_code, 3);

  // Arguments, set and inherited variables arrive as written; removed ones are gone.
  Command command{program, {"args", "a b", "it's", "$HOME"}, {{"SET", "x \"y\" 'z' $w"}}};
  EXPECT_EQ(run_in_shell(shell_command(command, "")).out.bytes, "3:a b\n4:it's\n5:$HOME\n");
  command.args = {"env", "SET", "INHERITED", "GONE"};
  command.unset = {"GONE"};
  const std::string_view inherited[] = {"INHERITED", "GONE"};
  const std::string line =
      shell_command(command, "", inherited, environment({{"INHERITED", "from 'outside'"}}));
  EXPECT_EQ(run_in_shell(line, {{"GONE", "still here"}}).out.bytes,
            "x \"y\" 'z' $w\nfrom 'outside'\n<unset>\n")
      << line;
}

// A value with bytes outside printable ASCII (a TMPDIR with an escape sequence in it, a name that
// is no UTF-8) is written with printable ASCII alone, and the pasted line gives it back byte for
// byte; one that ends in a line feed, which the shell's $(...) drops, is said to be unpasteable.
TEST(TranscriptTest, BytesOutsidePrintableAsciiPasteThroughPrintf) {
  const std::string values[] = {
      "/tmp/\x1B]0;pwned\x07/.tmpAbC123",
      "caf\xC3\xA9 \xFF\xFE end",
      "it's\x1B[2J 'q' % \\ \"",
      "line\nbreak",
      "\x01-leading",
      "\t",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    for (const Command& command : {Command{kTestChild, {"args", value}, {}},
                                   Command{kTestChild, {"env", "SET"}, {{"SET", value}}}}) {
      const std::string line = shell_command(command, "");
      EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) {
        return c >= 0x20 && c < 0x7F;
      })) << line;
      EXPECT_EQ(line.find("cannot be pasted"), std::string::npos) << line;
      const RunOutcome direct = run_process(command, "", std::chrono::seconds{60});
      ASSERT_TRUE(direct.ok());
      EXPECT_EQ(run_in_shell(line).out.bytes, direct.output().out.bytes) << line;
    }
  }
  const std::string line = shell_command(Command{kTestChild, {"args", "ends\n"}, {}}, "");
  EXPECT_TRUE(
      line.ends_with("  # cannot be pasted: a value ends in a line feed, which $(...) drops"))
      << line;
}
#endif

}  // namespace
}  // namespace harness
