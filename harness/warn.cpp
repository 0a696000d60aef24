// The destination of warnings is process-wide by nature: a warning may come from any thread,
// deep in a test's sandbox removal or from the interrupt watcher, with no way to hand it a
// reporter.  So it is one pointer, guarded by a reader-writer lock that lets warnings from many
// threads through at once and makes a change of sink wait until none is being written.
#include "harness/warn.hpp"

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace harness {
namespace {

struct Destination {
  std::shared_mutex mutex;
  WarningSink* sink = nullptr;  // stderr when none
};

Destination& destination() {
  static Destination* const d = new Destination;  // never destroyed: a thread may warn at exit
  return *d;
}

// One write per warning line: stderr is unbuffered, and a single fwrite of the whole line keeps
// concurrent warnings from splitting one another.
void write_to_stderr(std::string_view message) {
  std::string line = "warning: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void warn(std::string_view message) {
  Destination& d = destination();
  std::shared_lock lock(d.mutex);
  if (d.sink != nullptr) {
    d.sink->warning(message);
  } else {
    write_to_stderr(message);
  }
}

ScopedWarningSink::ScopedWarningSink(WarningSink& sink) {
  Destination& d = destination();
  std::unique_lock lock(d.mutex);
  previous_ = d.sink;
  d.sink = &sink;
}

ScopedWarningSink::~ScopedWarningSink() {
  Destination& d = destination();
  std::unique_lock lock(d.mutex);
  d.sink = previous_;
}

}  // namespace harness
