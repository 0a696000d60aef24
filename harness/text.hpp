// Text decoding for what a child process wrote: lossy UTF-8 decoding that replaces each maximal
// invalid subsequence by one U+FFFD, a strict validity test, and blankness by the Unicode
// White_Space property (not isspace, which knows nothing of U+00A0 or U+3000), whole or as the
// bytes of a stream arrive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harness {

// Returns `bytes` with every maximal subpart of an ill-formed sequence replaced by U+FFFD, the
// practice Unicode recommends: "\xF0\x9F\x98" gives one replacement, "\xED\xA0\x80" three.
std::string decode_utf8_lossy(std::string_view bytes);

// The size of decode_utf8_lossy(bytes), without making it.
std::size_t decoded_utf8_lossy_size(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// True when the text holds nothing but White_Space characters (the empty text included).
// Invalid sequences count as non-blank.
bool is_blank(std::string_view utf8);

// is_blank over a stream that arrives in pieces: after any feed, blank() is what is_blank would
// say of all the bytes fed so far, a sequence split between two pieces being judged whole.
class BlankScanner {
 public:
  void feed(std::string_view bytes);
  // A sequence still waiting for its continuation bytes counts as not blank: should the stream
  // end here, it is an invalid one.
  bool blank() const { return blank_ && pending_size_ == 0; }

 private:
  bool blank_ = true;     // false for good once a non-blank or invalid sequence was seen
  char pending_[4] = {};  // the start of a sequence cut off at the end of the last piece
  std::size_t pending_size_ = 0;
};

}  // namespace harness
