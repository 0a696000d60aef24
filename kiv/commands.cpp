// The command line: picks the subcommand, prints usage and version.
#include "commands.hpp"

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

std::string read_all(std::istream& in) {
  std::string content;
  char buffer[8192];
  std::streamsize got;
  while ((got = in.rdbuf()->sgetn(buffer, sizeof buffer)) > 0) {
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

int run(const std::vector<std::string>& args, const Environment& env, Streams io) {
  if (args.size() == 1 && args[0] == "--help") {
    io.out << kUsage;
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    io.out << "kiv " << kVersion << '\n';
    return 0;
  }
  if (args.size() == 1 && args[0] == "hook-check") return hook_check(env, io);
  if (args.size() == 1 && args[0] == "hook-idle") return hook_idle(env, io);
  if (args.size() == 3 && args[0] == "deliver") return deliver(args[1], args[2], env, io);
  io.err << kUsage;
  return 2;
}

}  // namespace kiv
