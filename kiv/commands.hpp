// kiv's subcommands, runnable against any streams and environment; main() only wires up the
// process's own.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "paths.hpp"

namespace kiv {

inline constexpr const char* kVersion = "0.1.0";

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// Runs the command line `args` (without the program name) and returns the exit code.
int run(const std::vector<std::string>& args, const Environment& env, Streams io);

// The hooks report every fault on `io.err` and return 0: a hook must not break the host's turn.
int hook_check(const Environment& env, Streams io);
int hook_idle(const Environment& env, Streams io);

// 0 when stored, 1 when the message could not be stored, 2 for an invalid id.
int deliver(const std::string& recipient, const std::string& sender, const Environment& env,
            Streams io);

// All of `in`, byte for byte.
std::string read_all(std::istream& in);

}  // namespace kiv
