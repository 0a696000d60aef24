// Text decoding for what a child process wrote: lossy UTF-8 decoding that replaces each maximal
// invalid subsequence by one U+FFFD, a strict validity test, and blankness by the Unicode
// White_Space property (not isspace, which knows nothing of U+00A0 or U+3000).
#pragma once

#include <string>
#include <string_view>

namespace harness {

// Returns `bytes` with every maximal subpart of an ill-formed sequence replaced by U+FFFD, the
// practice Unicode recommends: "\xF0\x9F\x98" gives one replacement, "\xED\xA0\x80" three.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// True when the text holds nothing but White_Space characters (the empty text included).
// Invalid sequences count as non-blank.
bool is_blank(std::string_view utf8);

}  // namespace harness
