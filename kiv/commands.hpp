// kiv's subcommands, runnable against any streams and environment; main() only wires up the
// process's own.  The streams are kiv's own small interfaces rather than iostreams, which cost a
// hook measurable start-up time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/paths.hpp"

namespace kiv {

inline constexpr const char* kVersion = "0.1.0";

class Input {
 public:
  virtual ~Input() = default;
  // Up to `size` bytes: the count, 0 at the end, -1 on an error.
  virtual long read(char* buffer, std::size_t size) = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `bytes`; false when the stream failed.
  virtual bool write(std::string_view bytes) = 0;
};

struct Streams {
  Input& in;
  Output& out;
  Output& err;
};

// Runs the command line `args` (without the program name) and returns the exit code.
int run(const std::vector<std::string>& args, const Environment& env, Streams io);

// The hooks report every fault on `io.err` and return 0: a hook must not break the host's turn.
int hook_check(const Environment& env, Streams io);
int hook_idle(const Environment& env, Streams io);

// 0 when stored, 1 when the message could not be stored, 2 for an invalid id.
int deliver(const std::string& recipient, const std::string& sender, const Environment& env,
            Streams io);

// All of `in`, read to its end whatever its size, of which the first `limit` bytes are kept.
struct InputText {
  std::string bytes;
  bool over_limit = false;  // more than `limit` bytes came
  bool failed = false;      // reading failed
};
InputText read_input(Input& in, std::size_t limit);

// Writes "kiv: <line>\n" to `err`.
void warn(Output& err, std::string_view line);

}  // namespace kiv
