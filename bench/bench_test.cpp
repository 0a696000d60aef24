// Tests of what decides whether a benchmark run counts and how the table reads: the checks on a
// run, the interleaving, the bare spawn baseline, and the table's medians, sums and verdicts.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "build_paths.hpp"
#include "harness/text.hpp"
#include "measure.hpp"
#include "table.hpp"

namespace bench {
namespace {

// Drives the verdict on one run, the pair loop, the bare spawn baseline and the table reporter,
// mostly with made-up input, so that results can be checked against exact numbers. Small builders
// put together run outcomes, expectations and reporter runs by hand; the tests pass these on and
// compare the messages, totals or printed lines that come back. Only the spawn test starts real
// processes, and it leaves SIGPIPE ignored for the rest of the test program.
harness::StreamCapture capture(std::string bytes) {
  harness::StreamCapture c;
  c.total = bytes.size();
  c.blank = harness::is_blank(bytes);
  // Must come last: the size and the blank flag are read from the string, which the move leaves in
  // an unspecified state.
  c.bytes = std::move(bytes);
  return c;
}

harness::RunOutcome exited(int code, std::string out = "", std::string err = "") {
  harness::ProcessOutput output;
  output.exit_code = code;
  output.out = capture(std::move(out));
  output.err = capture(std::move(err));
  return output;
}

// The partial output gets exit code 0, so a refused input can stand for a program that ended well
// without reading its stdin. `code` is the errno of the failed step, such as EPIPE, and stays 0
// where a case has none.
harness::RunOutcome stopped(harness::RunStage stage, int code = 0) {
  harness::RunError error{stage, "Broken pipe", code};
  error.partial.exit_code = 0;
  return error;
}

// The defaults are the strict ones: stderr must stay empty, and input that cannot be delivered is
// a failure. A case loosens just the setting it is about.
Expect expecting(Expect::Out out, bool quiet = true, bool ignores_input = false) {
  Expect e;
  e.out = out;
  e.quiet = quiet;
  e.ignores_input = ignores_input;
  return e;
}

TEST(BenchRun, OnlyRunsThatDoWhatIsExpectedCount) {
  Expect with_check = expecting(Expect::Out::Any);
  // The check returns its complaint, or an empty string to accept the run, the same convention
  // that problem() follows.
  with_check.check = [](const harness::ProcessOutput& o) {
    return o.out.bytes == "ok" ? std::string() : "bad output";
  };
  struct Case {
    const char* what;
    harness::RunOutcome outcome;
    Expect expect;
    const char* problem;  // a part of the message, or "" for a run that counts
  };
  // Several cases differ in one setting, which pins the verdict on it. The same EPIPE outcome is a
  // failure until ignores_input is set, and a lone newline is refused under Out::Empty while
  // blanks pass under Out::Blank.
  const Case cases[] = {
      {"clean exit", exited(0), expecting(Expect::Out::Empty), ""},
      {"exit code", exited(1), expecting(Expect::Out::Any), "exited 1 (expected 0)"},
      {"a line on stderr", exited(0, "", "kiv: no agent\n"), expecting(Expect::Out::Any),
       "wrote to stderr where nothing is wrong: \"kiv: no agent\\n\""},
      {"stderr allowed", exited(0, "", "note\n"), expecting(Expect::Out::Any, false), ""},
      {"blanks where blanks may be", exited(0, " \n"), expecting(Expect::Out::Blank), ""},
      {"text where blanks must be", exited(0, "x\n"), expecting(Expect::Out::Blank),
       "should print only blanks"},
      {"a blank where nothing may be", exited(0, "\n"), expecting(Expect::Out::Empty),
       "should print nothing"},
      {"own check passes", exited(0, "ok"), with_check, ""},
      {"own check fails", exited(0, "nope"), with_check, "bad output"},
      {"spawn failure", stopped(harness::RunStage::Spawn), expecting(Expect::Out::Any),
       "could not be started"},
      {"past its bound", stopped(harness::RunStage::TimedOut), expecting(Expect::Out::Any),
       "did not finish within 5 s"},
      {"input refused", stopped(harness::RunStage::Write, EPIPE), expecting(Expect::Out::Any),
       "did not take its input"},
      {"input ignored by a program that reads none", stopped(harness::RunStage::Write, EPIPE),
       expecting(Expect::Out::Any, true, true), ""},
  };
  for (const Case& c : cases) {
    // The five seconds start no clock here; they show up in the text expected of the timed-out
    // case.
    const std::string found = problem(c.outcome, c.expect, "hook-check", std::chrono::seconds{5});
    // A run that counts must give exactly the empty string. For the others a part of the message
    // is enough, so its wording around that part may change.
    if (*c.problem == '\0') {
      EXPECT_EQ(found, "") << c.what;
    } else {
      EXPECT_NE(found.find(c.problem), std::string::npos) << c.what << ": " << found;
    }
  }
}

// Five rounds are asked for and the third B fails, so the loop has to end after six runs.
TEST(BenchInterleave, AlternatesAndStopsAtTheFirstFailedRun) {
  std::string order;
  int b_runs = 0;
  auto a = [&] {
    order += 'A';
    return Sample{{1.0, 0.5}, {}};
  };
  auto b = [&] {
    order += 'B';
    // The counter is raised before the comparison, so the third call is the failing one. Its cost
    // of 100 is large on purpose: were it added, B's total would be 104 and not 4.
    return ++b_runs == 3 ? Sample{{100.0, 100.0}, "deliver exited 1"} : Sample{{2.0, 1.0}, {}};
  };
  Pair totals;
  EXPECT_EQ(interleave(5, a, b, totals), "deliver exited 1");
  EXPECT_EQ(order, "ABABAB");
  // The failed run adds nothing; the last A stays on its side only.
  EXPECT_DOUBLE_EQ(totals.a.wall, 3.0);
  EXPECT_DOUBLE_EQ(totals.b.wall, 4.0);
  // Only finished pairs count as rounds: A ran three times, but its third run has no partner.
  EXPECT_EQ(totals.rounds, 2);
}

TEST(BenchBareSpawn, CountsOnlyASilentExitZero) {
  // Without this, writing the document to a child that has already exited could kill the test
  // program by signal, where the write should fail with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);  // as hook_bench runs it
  EXPECT_TRUE(bare_spawn(kEmptyProgram, R"({"session_id":"s"})").ok());
  // Each of these breaks one condition: false is silent but exits 1, pwd exits 0 but prints, and
  // the last path cannot be started at all.
  EXPECT_FALSE(bare_spawn("/bin/false", "").ok());
  EXPECT_FALSE(bare_spawn("/bin/pwd", "").ok());
  EXPECT_FALSE(bare_spawn("/nonexistent/program", "").ok());
}

using Run = benchmark::BenchmarkReporter::Run;

// The name has to equal the second field of a Figure, and the counter names its third, for the
// reporter to bring the run and the figure together.
Run repetition(const std::string& name, std::map<std::string, double> counters) {
  Run run;
  run.run_name.function_name = name;
  for (const auto& [counter, value] : counters) run.counters[counter] = value;
  return run;
}

// Carries no counters, so the reporter can learn of this run only through the error flag and
// message.
Run failed_repetition(const std::string& name, const std::string& why) {
  Run run;
  run.run_name.function_name = name;
  run.error_occurred = true;
  run.error_message = why;
  return run;
}

// The printed line of the figure labelled `label`.
std::string line_of(const std::string& table, const std::string& label) {
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    // This is a prefix match and the first hit wins. The label "noted" also begins the row "noted,
    // not run", so the order of those two rows matters to the lookup.
    if (line.rfind(label, 0) == 0) return line;
  }
  return "<no line for " + label + ">";
}

TEST(BenchTable, MediansSumsAndVerdicts) {
  // Each row is one way for a figure to end: met, missed, failed, not applicable, skipped, noted
  // or never run. Benchmark b feeds three rows from the same runs, and nothing is ever reported
  // for e.
  std::vector<Figure> figures = {
      {"odd", "a", "ratio", Goal::at_most(1.1), Unit::Ratio, "cpu_ratio"},
      {"even", "b", "ratio", Goal::at_least(0.7), Unit::Ratio},
      {"lost", "b", "lost", Goal::at_most(0), Unit::Count, "", true},
      {"failed", "c", "ratio", Goal::at_most(1.3), Unit::Ratio},
      {"n/a", "a", "ratio", Goal::at_most(1.0), Unit::Ratio, "", false, "2 cores"},
      {"skipped", "d", "ratio", Goal::at_least(0.7), Unit::Ratio, "", false, "", "no --repeat"},
      {"noted", "b", "ratio", Goal::at_least(0.7), Unit::Ratio, "", false, "", "", "read me"},
      {"noted, not run", "e", "ratio", Goal::none(), Unit::Ratio, "", false, "", "", "unseen"},
  };
  // Progress has a stream of its own, so the assertions below see nothing but what went to the
  // table.
  std::ostringstream table, progress;
  TableReporter reporter(figures, table, progress);
  // The values are out of order on purpose. Sorted they are 1.0, 1.05, 1.3 with median 1.05, which
  // meets the goal of 1.1; the mean of about 1.117 would miss it.
  reporter.ReportRuns({repetition("a", {{"ratio", 1.3}, {"cpu_ratio", 2}}),
                       repetition("a", {{"ratio", 1.0}, {"cpu_ratio", 2}}),
                       repetition("a", {{"ratio", 1.05}, {"cpu_ratio", 2}})});
  reporter.ReportRuns({repetition("b", {{"ratio", 0.5}, {"lost", 1}}),
                       repetition("b", {{"ratio", 0.9}, {"lost", 0}}),
                       repetition("b", {{"ratio", 0.8}, {"lost", 2}}),
                       repetition("b", {{"ratio", 0.6}, {"lost", 0}})});
  // One failed repetition spoils the figure, however fast the others were.
  reporter.ReportRuns(
      {repetition("c", {{"ratio", 0.1}}), failed_repetition("c", "hook-check wrote to stderr")});
  reporter.Finalize();
  const std::string text = table.str();

  EXPECT_NE(line_of(text, "odd").find("1.050"), std::string::npos) << text;
  EXPECT_NE(line_of(text, "odd").find("1.000 .. 1.300"), std::string::npos) << text;
  EXPECT_NE(line_of(text, "odd").find("yes"), std::string::npos) << text;
  // With four runs the median is the mean of the middle two once sorted: (0.6 + 0.8) / 2 = 0.7,
  // which just meets a goal of at least 0.7.
  EXPECT_NE(line_of(text, "even").find("0.700"), std::string::npos) << text;
  EXPECT_NE(line_of(text, "even").find("yes"), std::string::npos) << text;
  // This figure is summed over the repetitions, 1 + 0 + 2 + 0 = 3. A median would give 0.5 and
  // hide how many were lost.
  EXPECT_NE(line_of(text, "lost").find(" 3 "), std::string::npos) << text;
  EXPECT_NE(line_of(text, "lost").find("NO"), std::string::npos) << text;
  // The good repetition's 0.1 would meet the goal of 1.3, so it must not appear as if it were a
  // result.
  EXPECT_EQ(line_of(text, "failed").find("0.100"), std::string::npos) << text;
  EXPECT_NE(line_of(text, "failed").find("FAILED"), std::string::npos) << text;
  EXPECT_NE(text.find("hook-check wrote to stderr"), std::string::npos) << text;
  EXPECT_NE(line_of(text, "n/a").find("n/a"), std::string::npos) << text;
  EXPECT_NE(line_of(text, "skipped").find("skipped"), std::string::npos) << text;
  // A note goes with a measured figure, beside its verdict.
  EXPECT_NE(line_of(text, "noted").find("yes ("), std::string::npos) << text;
  EXPECT_NE(text.find(") noted: read me"), std::string::npos) << text;
  EXPECT_EQ(text.find("unseen"), std::string::npos) << text;
  // Five figures are judged: odd, even, lost, failed and noted. Lost and failed miss, which leaves
  // three; the rows that are n/a, skipped or without a goal are not counted.
  EXPECT_NE(text.find("3 of 5 goals met"), std::string::npos) << text;
  EXPECT_TRUE(reporter.any_failed());
}

}  // namespace
}  // namespace bench
