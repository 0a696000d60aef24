// The bounded, counting sink for one output stream of a child process.
#include "harness/detail/stream_sink.hpp"

namespace harness {

void StreamSink::add(std::string_view bytes) {
  capture_.total += bytes.size();
  if (capture_.bytes.size() < keep_) {
    capture_.bytes.append(bytes.substr(0, keep_ - capture_.bytes.size()));
  }
  blank_.feed(bytes);
  capture_.blank = blank_.blank();
}

}  // namespace harness
