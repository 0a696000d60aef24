// UTF-8 decoding by the table of well-formed byte sequences (Unicode, table 3-7): the lead byte
// fixes how many continuation bytes follow and the range the first of them must fall in.
#include "harness/text.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace harness {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t code_point;     // kInvalid for an ill-formed subpart
  std::size_t length;      // bytes consumed; at least 1
  bool truncated = false;  // invalid only because the bytes ran out: more could complete it
};

// Decodes the sequence at the start of `s`.  An ill-formed sequence consumes its maximal subpart:
// the lead byte and every continuation byte that was still acceptable, never the offending byte.
Decoded decode_one(std::string_view s) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};

  int need = 0;
  std::uint8_t lower = 0x80, upper = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lower = 0xA0;  // no overlong forms
    if (b0 == 0xED) upper = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lower = 0x90;  // no overlong forms
    if (b0 == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kInvalid, 1};
  }

  std::size_t i = 1;
  for (; need > 0; --need, ++i) {
    if (i >= s.size()) return {kInvalid, i, true};
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < lower || b > upper) return {kInvalid, i};
    cp = (cp << 6) | (b & 0x3F);
    lower = 0x80;
    upper = 0xBF;
  }
  return {cp, i};
}

// Where the run of ASCII bytes that starts at `i` ends: most output is ASCII, and it needs no
// decoder.
std::size_t ascii_run(std::string_view s, std::size_t i) {
  while (i < s.size() && static_cast<std::uint8_t>(s[i]) < 0x80) ++i;
  return i;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Whether `s` is all White_Space; a sequence cut off at the end is left to the caller through
// `cut`, the number of bytes it holds (0 when nothing is cut off).
bool blank_prefix(std::string_view s, std::size_t& cut) {
  cut = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {  // the common case, without the decoder
      if (!is_white_space(b)) return false;
      ++i;
      continue;
    }
    const Decoded d = decode_one(s.substr(i));
    if (d.truncated) {
      cut = d.length;
      return true;
    }
    if (d.code_point == kInvalid || !is_white_space(d.code_point)) return false;
    i += d.length;
  }
  return true;
}

// Hands the lossy decoding of `bytes` to `take` piece by piece: runs of the input that are kept
// as they are, and U+FFFD for each ill-formed subpart.
template <class Take>
void for_each_lossy_piece(std::string_view bytes, Take&& take) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t ascii = ascii_run(bytes, i);
    take(bytes.substr(i, ascii - i));
    if ((i = ascii) == bytes.size()) break;
    const Decoded d = decode_one(bytes.substr(i));
    take(d.code_point == kInvalid ? std::string_view("\xEF\xBF\xBD") : bytes.substr(i, d.length));
    i += d.length;
  }
}

}  // namespace

void BlankScanner::feed(std::string_view bytes) {
  if (!blank_) return;
  if (pending_size_ > 0) {
    // Complete the cut-off sequence with as many of the new bytes as it can take.
    char joined[4];
    std::size_t n = pending_size_;
    std::copy(pending_, pending_ + n, joined);
    const std::size_t take = std::min(bytes.size(), sizeof joined - n);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take), joined + n);
    const Decoded d = decode_one(std::string_view(joined, n + take));
    if (d.truncated) {  // still not whole: every new byte belonged to it
      std::copy(joined, joined + n + take, pending_);
      pending_size_ = n + take;
      return;
    }
    pending_size_ = 0;
    if (d.code_point == kInvalid || !is_white_space(d.code_point)) {
      blank_ = false;
      return;
    }
    // The pending bytes were an acceptable start, so the sequence covered all of them.
    bytes.remove_prefix(d.length - n);
  }
  std::size_t cut = 0;
  if (!blank_prefix(bytes, cut)) {
    blank_ = false;
    return;
  }
  std::copy(bytes.end() - static_cast<std::ptrdiff_t>(cut), bytes.end(), pending_);
  pending_size_ = cut;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_lossy_piece(bytes, [&](std::string_view piece) { out.append(piece); });
  return out;
}

std::size_t decoded_utf8_lossy_size(std::string_view bytes) {
  std::size_t size = 0;
  for_each_lossy_piece(bytes, [&](std::string_view piece) { size += piece.size(); });
  return size;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = ascii_run(bytes, 0); i < bytes.size(); i = ascii_run(bytes, i)) {
    const Decoded d = decode_one(bytes.substr(i));
    if (d.code_point == kInvalid) return false;
    i += d.length;
  }
  return true;
}

CodePoint first_code_point(std::string_view bytes) {
  const Decoded d = decode_one(bytes);
  return {d.code_point == kInvalid ? char32_t{0xFFFD} : d.code_point, d.length};
}

std::string escape_control(char32_t c) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default: {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned>(c) & 0xFF;
      return {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
}

Escaped escape(std::string_view bytes, const EscapeRules& rules) {
  Escaped out;
  out.text.reserve(std::min(bytes.size(), rules.limit));
  std::string piece;
  while (out.used < bytes.size()) {
    const std::string_view rest = bytes.substr(out.used);
    const Decoded d = decode_one(rest);
    const std::string_view raw = rest.substr(0, d.length);
    piece.clear();
    if (d.code_point == kInvalid) {
      if (rules.escape_invalid_bytes) {
        for (const char byte : raw) piece += escape_control(static_cast<unsigned char>(byte));
      } else {
        piece = "\xEF\xBF\xBD";
      }
    } else if (rules.form == nullptr || !rules.form(d.code_point, raw, piece)) {
      const bool kept_break =
          rules.keep_line_breaks && (d.code_point == '\n' || d.code_point == '\t');
      piece =
          is_control(d.code_point) && !kept_break ? escape_control(d.code_point) : std::string(raw);
    }
    if (piece.size() > rules.limit - out.text.size()) break;
    out.text += piece;
    out.used += d.length;
  }
  return out;
}

std::string printable(std::string_view bytes) {
  return escape(bytes).text;
}

std::string shown_name(std::string_view bytes) {
  Escaped shown = escape(bytes, {.escape_invalid_bytes = true, .limit = kShownNameBytes});
  if (shown.used < bytes.size()) {
    shown.text += "... (" + std::to_string(bytes.size() - shown.used) + " more bytes)";
  }
  return std::move(shown.text);
}

bool is_blank(std::string_view utf8) {
  std::size_t cut = 0;
  return blank_prefix(utf8, cut) && cut == 0;
}

}  // namespace harness
