// Text decoding for what a child process wrote: lossy UTF-8 decoding that replaces each maximal
// invalid subsequence by one U+FFFD, a strict validity test, blankness by the Unicode
// White_Space property (not isspace, which knows nothing of U+00A0 or U+3000), whole or as the
// bytes of a stream arrive, and the one escape of everything from outside the suite that it
// shows, so that nothing a tool wrote, named or was given reaches a terminal as a command to it.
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

// The first character of `bytes` (which must not be empty) and how many bytes it takes: an
// ill-formed sequence gives U+FFFD and the length of its maximal subpart, as decode_utf8_lossy.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
CodePoint first_code_point(std::string_view bytes);

// Whether `c` is a control character: C0 (U+0000 to U+001F), DEL or C1 (U+0080 to U+009F).
// A terminal takes many of them, ESC and CSI above all, as commands.
constexpr bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Control character `c` as printable text: "\n", "\r" and "\t" for those three, otherwise
// "\x" and two hex digits ("\x1B" for ESC, "\x9B" for CSI).
std::string escape_control(char32_t c);

// How escape() shows a text that came from outside the suite.
struct EscapeRules {
  // Line feeds and tabs as they are (a report's value, XML text); otherwise "\n" and "\t".
  bool keep_line_breaks = false;
  // Invalid UTF-8 byte by byte as "\xFF": for names of files and processes, paths and arguments,
  // whose bytes must be told apart.  Otherwise each maximal invalid subpart as one U+FFFD, the
  // decoding of what a tool wrote.
  bool escape_invalid_bytes = false;
  // The escapes of the form the text goes into ('"' in a quoted text, '<' in XML): writes the
  // escape of character `c` (whose bytes are `bytes`) to `out` and returns true, or returns false
  // for a character the form leaves to the rules above.  Asked first, for every character.
  bool (*form)(char32_t c, std::string_view bytes, std::string& out) = nullptr;
  // The most bytes of text made: the character whose escape would pass it ends the text there.
  std::size_t limit = static_cast<std::size_t>(-1);
};

struct Escaped {
  std::string text;
  std::size_t used = 0;  // bytes of the input shown: all of them unless the limit cut the text
};

// The one escape of everything the suite shows that came from outside it (a tool's outputs, the
// names of its files and processes, paths built from TMPDIR, the command line): every control
// character (C0, DEL, C1) as escape_control writes it, so that nothing reaches a terminal as a
// command to it, invalid UTF-8 as `rules` says, and everything else as it is.  Only the part
// shown is read, so a text of any size costs the limit.
Escaped escape(std::string_view bytes, const EscapeRules& rules = {});

// `bytes` with every control character escaped and each ill-formed sequence as U+FFFD: text that
// is safe to write to a terminal as it is.
std::string printable(std::string_view bytes);

// How much of a name, path or argument the suite shows, in bytes of what it shows.
inline constexpr std::size_t kShownNameBytes = 4096;

// A name, path or argument from outside as the suite shows it: control characters and invalid
// UTF-8 escaped ("\x1B", "\xFF"), cut after kShownNameBytes with "... (N more bytes)".
std::string shown_name(std::string_view bytes);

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
