// The console the runner reports to: whether a standard stream is a terminal, for --color auto,
// whether a path names what a stream writes to, and the colour escapes made to work where the
// system must be told to read them.  POSIX: posix/terminal.cpp; Windows: win32/terminal.cpp (the
// console's virtual-terminal mode).
#pragma once

#include <filesystem>
#include <memory>

#include "harness/runner.hpp"  // StdStream

namespace harness {

// Whether the stream is a terminal (Windows: a console).
bool is_terminal(StdStream stream);

// Whether `p` names the very file, pipe or device the stream writes to (/dev/stdout, or the file
// stdout was sent to): false when either cannot be looked at.
bool is_stream_target(const std::filesystem::path& p, StdStream stream);

// While it lives, colour escapes written to the standard streams show as colour wherever the
// system can make them: on Windows it turns on the virtual-terminal mode of a console that lacks
// it and gives the console its old mode back at the end; on POSIX a terminal reads them as is.
class ConsoleColour {
 public:
  ConsoleColour();
  ~ConsoleColour();
  ConsoleColour(const ConsoleColour&) = delete;
  ConsoleColour& operator=(const ConsoleColour&) = delete;

  // False where the stream is a console that cannot be made to read escapes: write it plain.
  bool works(StdStream stream) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace harness
