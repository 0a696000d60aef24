// Transcripts of child process runs, for a test's output: the command as one line that can be
// pasted into a POSIX shell (the input fed by printf, the environment set for the run and any
// named variable it inherited), the input, how the run ended, its exit code (and the signal that
// killed it), both outputs
// escaped so that blanks and line ends show, and the processes it left running.
//
//   $ printf '{"session_id":"x"}' | HOME=/tmp/.tmpAbC123 '/opt/kiv dir/kiv' hook-check
//     stdin: "{\"session_id\":\"x\"}"
//     exit code: 0
//     stdout: ""
//     stderr: ""
//     left 1 process running (pid 12345: sleep); killed
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harness/environment.hpp"
#include "harness/process.hpp"

namespace harness {

// `bytes` as a printf format that prints exactly them: printable ASCII as itself, every other byte
// and '%', '\' and '\'' as a three-digit octal escape, all in single quotes.
std::string printf_format(std::string_view bytes);

// `word` as one shell word: as is when it holds only characters no shell treats specially,
// otherwise in single quotes, and from its first byte outside printable ASCII on as the output of
// printf: 'a b'"$(printf '\033\303\251')".  Nothing but printable ASCII is written, and the
// shell gives the word back byte for byte, unless it ends in a line feed, which $(...) drops.
std::string shell_quote(std::string_view word);

// The run as one shell line: printf feeding `input`, then the variables of `inherited_names`
// that reach the program unchanged from `environment` (neither set nor removed by the command),
// the variables the command sets, the program and its arguments.  Inherited variables are named
// again in a closing comment, since the run itself did not set them; a last comment says when a
// value ends in a line feed, which the line cannot give back.
std::string shell_command(const Command& command, std::string_view input,
                          std::span<const std::string_view> inherited_names = {},
                          const EnvironmentLookup& environment = process_environment);

// `bytes` as a quoted, escaped text of at most about `limit` characters.
std::string quote_output(std::string_view bytes, std::size_t limit = 1000);

// "killed by signal 11 (SIGSEGV)", the number alone for a signal without a known name.
std::string describe_signal(int signal);

// How the child itself ended: "exited with code 0", or "was killed by signal 11 (SIGSEGV)".
std::string describe_end(const ProcessOutput& output);

// For a run stopped at its bound whose child had ended in time while its outputs were held open
// (StreamCapture::held): "process 4242 (sleep), which it left running, held its standard output
// open", or "a process it left running held ..." where the system does not show which; empty
// for every other run.
std::string describe_held_output(const ProcessOutput& output);

// "left 1 process running (pid 12345: sleep); killed"; empty for none.
std::string describe_leftovers(const std::vector<LeftoverProcess>& leftovers);

// The whole transcript of one run of `command` with `input`, without a final line feed.
std::string describe_run(const Command& command, std::string_view input, const RunOutcome& outcome,
                         std::span<const std::string_view> inherited_names = {},
                         const EnvironmentLookup& environment = process_environment);

// What a suite calls after each run: logs the transcript into the current test's output and,
// when the run left processes running, warns about them on stderr, naming the test and the
// subcommand (the command's first argument): "NAME: hook-check left 1 process running ...".
// It also starts afresh the facts for the test's next check (facts.hpp): a script that env could
// not start (exit code 126 or 127) gives them a hint line, diagnose.hpp's describe_env_start.
void log_run(const Command& command, std::string_view input, const RunOutcome& outcome,
             std::span<const std::string_view> inherited_names = {});

}  // namespace harness
