// Per-test output capture and run transcripts.  The current context is thread-local: each test
// runs on a thread of its own, so no two tests ever see the same pointer.
#include "harness/capture.hpp"

#include <cstdio>
#include <iostream>

#include "harness/fs.hpp"
#include "harness/text.hpp"

namespace harness {
namespace {

thread_local TestContext* current_context = nullptr;

std::string quote_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n'\"\\$`*?;&|<>()") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

void TestContext::write(std::string_view text) {
  if (live_) {
    live_(text);
  } else {
    captured_ += text;
  }
}

ScopedTestContext::ScopedTestContext(TestContext& context) : previous_(current_context) {
  current_context = &context;
}

ScopedTestContext::~ScopedTestContext() {
  current_context = previous_;
}

void log(std::string_view text) {
  std::string line(text);
  line += '\n';
  if (current_context != nullptr) {
    current_context->write(line);
  } else {
    std::cerr << line << std::flush;
  }
}

std::chrono::milliseconds tool_timeout() {
  return current_context != nullptr ? current_context->tool_timeout() : kDefaultToolTimeout;
}

std::string_view current_test_name() {
  return current_context != nullptr ? std::string_view(current_context->name())
                                    : std::string_view{};
}

bool keep_failed_sandboxes() {
  return current_context != nullptr && current_context->keep_failed_sandboxes();
}

std::string quote_output(std::string_view bytes, std::size_t limit) {
  const std::string text = decode_utf8_lossy(bytes);
  std::string out = "\"";
  std::size_t shown = 0;
  for (; shown < text.size() && out.size() < limit; ++shown) {
    const unsigned char c = static_cast<unsigned char>(text[shown]);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  // Never cut inside a UTF-8 sequence.
  while (shown < text.size() && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) {
    out += text[shown++];
  }
  out += '"';
  if (shown < text.size()) out += " ... (" + std::to_string(text.size() - shown) + " more bytes)";
  return out;
}

std::string describe_run(const Command& command, const RunOutcome& outcome) {
  std::string out = "$";
  for (const auto& [name, value] : command.env) out += " " + name + "=" + quote_arg(value);
  out += " " + quote_arg(path_to_utf8(command.program));
  for (const auto& arg : command.args) out += " " + quote_arg(arg);
  out += '\n';
  const ProcessOutput* o = &outcome.output();
  if (!outcome.ok()) {
    static constexpr const char* kStages[] = {"could not start", "writing its input failed",
                                              "waiting for it failed",
                                              "killed: did not finish in time"};
    const RunError& error = outcome.error();
    out += std::string("  ") + kStages[static_cast<int>(error.stage)];
    if (!error.description.empty()) out += ": " + error.description;
    if (error.stage == RunStage::Spawn) return out;
    out += '\n';
    o = &error.partial;
  }
  if (outcome.ok() || outcome.error().stage == RunStage::Write) {
    out += "  exit code: " + std::to_string(o->exit_code) + '\n';
  }
  out += "  stdout: " + quote_output(o->out.bytes) + '\n';
  out += "  stderr: " + quote_output(o->err.bytes);
  return out;
}

}  // namespace harness
