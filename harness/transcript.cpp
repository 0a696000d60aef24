// Run transcripts.  Everything a tool was given and everything it gave back, in a form a person
// can read and a shell can run again.
#include "harness/transcript.hpp"

#include <algorithm>
#include <cstdio>

#include "harness/capture.hpp"
#include "harness/diagnose.hpp"
#include "harness/facts.hpp"
#include "harness/fs.hpp"
#include "harness/text.hpp"
#include "harness/warn.hpp"

namespace harness {
namespace {

bool is_shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

bool is_printable_ascii(char c) {
  return c >= 0x20 && c < 0x7F;
}

// A shell's $(...) drops the line feeds its output ends in: a word that ends in one cannot be
// written on one line that gives it back.
bool loses_line_feed(std::string_view word) {
  return !word.empty() && word.back() == '\n';
}

bool sets(const Command& command, std::string_view name) {
  return std::any_of(command.env.begin(), command.env.end(),
                     [&](const auto& setting) { return setting.first == name; });
}

bool removes(const Command& command, std::string_view name) {
  return std::find(command.unset.begin(), command.unset.end(), name) != command.unset.end();
}

// One output of a run: the kept bytes quoted, then how many the process layer did not keep.
std::string quote_stream(const StreamCapture& stream) {
  std::string out = quote_output(stream.bytes);
  if (stream.dropped() > 0) out += " ... (" + std::to_string(stream.dropped()) + " bytes not kept)";
  return out;
}

const ProcessOutput* output_of(const RunOutcome& outcome) {
  if (outcome.ok()) return &outcome.output();
  if (outcome.error().stage == RunStage::Spawn) return nullptr;
  return &outcome.error().partial;
}

// Where a decoding of `bytes` may stop at or after `at` and go on afresh, giving what one decoding
// of the whole would: at a byte that is no continuation byte, or after three that are (no
// sequence is longer than four bytes).  One of the four bytes from `at` on is such a place.
std::size_t decoding_boundary(std::string_view bytes, std::size_t at) {
  auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80;
  };
  for (; at < bytes.size(); ++at) {
    if (!continuation(at)) return at;
    if (at >= 3 && continuation(at - 1) && continuation(at - 2) && continuation(at - 3)) return at;
  }
  return bytes.size();
}

// The escapes of a text in double quotes: the quote and the backslash, after a backslash.
bool quoted_text_escape(char32_t c, std::string_view, std::string& out) {
  if (c != '"' && c != '\\') return false;
  out = {'\\', static_cast<char>(c)};
  return true;
}

}  // namespace

std::string printf_format(std::string_view bytes) {
  std::string out = "'";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '%' && c != '\\' && c != '\'') {
      out += c;
    } else {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", byte);
      out += octal;
    }
  }
  return out + "'";
}

std::string shell_quote(std::string_view word) {
  if (!word.empty() && std::all_of(word.begin(), word.end(), is_shell_safe)) {
    return std::string(word);
  }
  // Printable ASCII in single quotes; from the first other byte on, the rest as printf writes
  // it, so that no raw byte reaches the terminal and the line still pastes.
  const auto other = std::find_if_not(word.begin(), word.end(), is_printable_ascii);
  const std::size_t plain = static_cast<std::size_t>(other - word.begin());
  std::string out;
  if (plain > 0 || plain == word.size()) {
    out = "'";
    for (const char c : word.substr(0, plain))
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += "'";
  }
  if (plain < word.size()) out += "\"$(printf " + printf_format(word.substr(plain)) + ")\"";
  return out;
}

std::string shell_command(const Command& command, std::string_view input,
                          std::span<const std::string_view> inherited_names,
                          const EnvironmentLookup& environment) {
  std::string line = "printf " + printf_format(input) + " | ";
  // A removed variable needs a subshell of its own: unset there leaves the caller's shell alone.
  if (!command.unset.empty()) {
    line += "(unset";
    for (const auto& name : command.unset) line += " " + name;
    line += "; ";
  }
  bool pasteable = true;
  auto word = [&pasteable](std::string_view w) {
    pasteable = pasteable && !loses_line_feed(w);
    return shell_quote(w);
  };
  std::string inherited;
  for (const std::string_view name : inherited_names) {
    if (sets(command, name) || removes(command, name)) continue;
    if (const auto value = environment(name)) {
      line += std::string(name) + "=" + word(*value) + " ";
      inherited += inherited.empty() ? "" : " ";
      inherited += name;
    }
  }
  for (const auto& [name, value] : command.env) line += name + "=" + word(value) + " ";
  line += word(path_to_utf8(command.program));
  for (const auto& arg : command.args) line += " " + word(arg);
  if (!command.unset.empty()) line += ")";
  if (!inherited.empty()) line += "  # inherited: " + inherited;
  if (!pasteable) line += "  # cannot be pasted: a value ends in a line feed, which $(...) drops";
  return line;
}

std::string quote_output(std::string_view bytes, std::size_t limit) {
  // Only the start of the text is shown, and every byte shows as one character or more, so only
  // the start is decoded: a flood of invalid bytes would decode to three times the kept output.
  const std::size_t cut = decoding_boundary(bytes, limit + 8);
  const std::string text = decode_utf8_lossy(bytes.substr(0, cut));
  const std::size_t text_size =
      text.size() + (cut < bytes.size() ? decoded_utf8_lossy_size(bytes.substr(cut)) : 0);
  const Escaped shown =
      escape(text, {.form = quoted_text_escape, .limit = limit > 0 ? limit - 1 : 0});
  std::string out = "\"" + shown.text + '"';
  if (shown.used < text_size) {
    out += " ... (" + std::to_string(text_size - shown.used) + " more bytes)";
  }
  return out;
}

std::string describe_signal(int signal) {
  std::string out = "killed by signal " + std::to_string(signal);
  if (const std::string_view name = signal_name(signal); !name.empty()) {
    out += " (" + std::string(name) + ")";
  }
  return out;
}

std::string describe_end(const ProcessOutput& output) {
  if (output.signal != 0) return "was " + describe_signal(output.signal);
  return "exited with code " + std::to_string(output.exit_code);
}

namespace {

std::string streams_named(bool out, bool err) {
  if (out && err) return "its standard output and standard error";
  return out ? "its standard output" : "its standard error";
}

}  // namespace

std::string describe_held_output(const ProcessOutput& output) {
  if (!output.out.held && !output.err.held) return {};
  std::string holders;
  for (const LeftoverProcess& p : output.leftovers) {
    if (!p.held_stdout && !p.held_stderr) continue;
    if (!holders.empty()) holders += ", and ";
    holders += "process " + std::to_string(p.pid);
    if (!p.name.empty()) holders += " (" + shown_name(p.name) + ")";
    holders += ", which it left running, held " + streams_named(p.held_stdout, p.held_stderr);
  }
  if (holders.empty()) {
    return "a process it left running held " + streams_named(output.out.held, output.err.held) +
           " open";
  }
  return holders + " open";
}

std::string describe_leftovers(const std::vector<LeftoverProcess>& leftovers) {
  if (leftovers.empty()) return {};
  std::string out = "left " + std::to_string(leftovers.size()) +
                    (leftovers.size() == 1 ? " process" : " processes") + " running (";
  for (std::size_t i = 0; i < leftovers.size(); ++i) {
    if (i > 0) out += ", ";
    out += "pid " + std::to_string(leftovers[i].pid);
    if (!leftovers[i].name.empty()) out += ": " + shown_name(leftovers[i].name);
  }
  return out + "); killed";
}

std::string describe_run(const Command& command, std::string_view input, const RunOutcome& outcome,
                         std::span<const std::string_view> inherited_names,
                         const EnvironmentLookup& environment) {
  std::string out = "$ " + shell_command(command, input, inherited_names, environment) + '\n';
  out += "  stdin: " + quote_output(input);
  const ProcessOutput* o = output_of(outcome);
  // A child that ended in time, its outputs held open past the bound by what it left, has an
  // exit code to show, and the line that says what held them instead of "did not finish".
  const std::string held = o != nullptr ? describe_held_output(*o) : std::string();
  if (!outcome.ok() && held.empty()) {
    static constexpr const char* kStages[] = {"could not start", "writing its input failed",
                                              "waiting for it failed",
                                              "killed: did not finish in time"};
    const RunError& error = outcome.error();
    out += std::string("\n  ") + kStages[static_cast<int>(error.stage)];
    if (!error.description.empty()) out += ": " + error.description;
  }
  if (o == nullptr) return out;
  if (outcome.ok() || outcome.error().stage == RunStage::Write || !held.empty()) {
    out += "\n  exit code: " + std::to_string(o->exit_code);
    if (o->signal != 0) out += "\n  " + describe_signal(o->signal);
  }
  out += "\n  stdout: " + quote_stream(o->out);
  out += "\n  stderr: " + quote_stream(o->err);
  if (!held.empty()) out += "\n  " + held + " past the bound";
  if (!o->leftovers.empty()) out += "\n  " + describe_leftovers(o->leftovers);
  return out;
}

namespace {

// The PATH the run's program got: set by the command, removed by it, or inherited.
std::optional<std::string> path_of_run(const Command& command) {
  for (const auto& [name, value] : command.env) {
    if (name == "PATH") return value;
  }
  if (removes(command, "PATH")) return std::nullopt;
  return process_environment("PATH");
}

}  // namespace

void log_run(const Command& command, std::string_view input, const RunOutcome& outcome,
             std::span<const std::string_view> inherited_names) {
  log(describe_run(command, input, outcome, inherited_names));
  // What the test looked at before the run is no fact of what the run did.
  drop_facts();
  const ProcessOutput* o = output_of(outcome);
  if (o != nullptr && (o->exit_code == 126 || o->exit_code == 127)) {
    // A script whose interpreter env cannot start ends with env's code: a check of the exit
    // code shows why, beside its report.
    if (auto hint = describe_env_start(command.program, o->exit_code, path_of_run(command))) {
      note_fact_line("  hint: " + *hint);
    }
  }
  if (o == nullptr || o->leftovers.empty()) return;
  std::string warning(current_test_name());
  if (!warning.empty()) warning += ": ";
  warning += shown_name(command.args.empty() ? path_to_utf8(command.program.filename())
                                             : command.args.front());
  warn(warning + " " + describe_leftovers(o->leftovers));
}

}  // namespace harness
