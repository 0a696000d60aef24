// The command line: picks the subcommand, prints usage and version.
#include "kiv/commands.hpp"

#include <algorithm>

namespace kiv {

namespace {

constexpr const char* kUsage =
    "usage: kiv hook-check                 hand the session's agent its waiting messages\n"
    "       kiv hook-idle                  mark the session's agent idle\n"
    "       kiv deliver RECIPIENT SENDER   queue the message on stdin for RECIPIENT\n"
    "       kiv --help | --version\n"
    "The hooks read the host's hook document on stdin; KIV_SESSION_ID stands in for its\n"
    "session_id.  Data lives in $ZEL_HOME, else ~/.zel.\n";

}  // namespace

// Keeps reading after the limit is reached but stores no more, so memory stays bounded while the
// sender can finish writing. Bytes read before an error are kept.
InputText read_input(Input& in, std::size_t limit) {
  InputText text;
  char buffer[16384];
  for (;;) {
    const long got = in.read(buffer, sizeof buffer);
    if (got < 0) {
      text.failed = true;
      break;
    }
    if (got == 0) break;
    const auto size = static_cast<std::size_t>(got);
    // With a limit of 20000 and two full reads of 16384, the second finds room for 3616, keeps
    // that many and sets over_limit. Input of exactly the limit does not set it.
    const std::size_t room = limit - std::min(limit, text.bytes.size());
    if (size > room) text.over_limit = true;
    text.bytes.append(buffer, std::min(size, room));
  }
  return text;
}

void warn(Output& err, std::string_view line) {
  // Put together first so that the line goes out in one write.
  std::string text = "kiv: ";
  text += line;
  text += '\n';
  (void)err.write(text);
}

int run(const std::vector<std::string>& args, const Environment& env, Streams io) {
  if (args.size() == 1 && args[0] == "--help") {
    (void)io.out.write(kUsage);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    (void)io.out.write(std::string("kiv ") + kVersion + "\n");
    return 0;
  }
  // Counts must match exactly, so hook-check with an extra argument falls through to usage.
  // Testing the size first also protects args[0] when there are no arguments.
  if (args.size() == 1 && args[0] == "hook-check") return hook_check(env, io);
  if (args.size() == 1 && args[0] == "hook-idle") return hook_idle(env, io);
  if (args.size() == 3 && args[0] == "deliver") return deliver(args[1], args[2], env, io);
  (void)io.err.write(kUsage);
  return 2;
}

}  // namespace kiv
