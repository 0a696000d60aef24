// What both process implementations do with each piece a child writes to stdout or stderr: keep
// the start of the stream up to a bound, count every byte, and judge blankness as bytes arrive,
// so that a child that floods a stream costs bounded memory and yet every verdict on emptiness
// or blankness is the one the whole stream deserves.
#pragma once

#include <cstddef>
#include <string_view>

#include "harness/process.hpp"
#include "harness/text.hpp"

namespace harness {

class StreamSink {
 public:
  explicit StreamSink(StreamCapture& capture, std::size_t keep = kKeptStreamBytes)
      : capture_(capture), keep_(keep) {}

  void add(std::string_view bytes);

 private:
  StreamCapture& capture_;
  std::size_t keep_;
  BlankScanner blank_;
};

}  // namespace harness
