// Lossy decoding, validity and blankness, each as a table of byte strings; blankness of a stream
// against blankness of the whole, for every way of cutting it.
#include "harness/text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

namespace harness {
namespace {

#define U_FFFD "\xEF\xBF\xBD"

struct DecodeCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

// The case's name in test listings and failure messages, instead of its bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) {
  *out << c.name;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ReplacesEachMaximalSubpart) {
  const auto& c = GetParam();
  EXPECT_EQ(decode_utf8_lossy(c.input), c.expected);
  EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, DecodeTest,
    ::testing::Values(DecodeCase{"Empty", "", ""}, DecodeCase{"Ascii", "plain\r\n", "plain\r\n"},
                      DecodeCase{"TwoThreeFourByte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                 "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      DecodeCase{"NulKept", std::string_view("a\0b", 3),
                                 std::string_view("a\0b", 3)},
                      DecodeCase{"TruncatedFourByte", "\xF0\x9F\x98", U_FFFD},
                      DecodeCase{"Surrogate", "\xED\xA0\x80", U_FFFD U_FFFD U_FFFD},
                      DecodeCase{"OverlongSlash", "\xC0\xAF", U_FFFD U_FFFD},
                      DecodeCase{"OverlongThreeByte", "\xE0\x80\xAF", U_FFFD U_FFFD U_FFFD},
                      DecodeCase{"AboveMax", "\xF4\x90\x80\x80", U_FFFD U_FFFD U_FFFD U_FFFD},
                      DecodeCase{"LoneContinuation", "a\x80z", "a" U_FFFD "z"},
                      DecodeCase{"Ff", "\xFF", U_FFFD},
                      DecodeCase{"TruncatedThenAscii", "\xE2\x82x", U_FFFD "x"},
                      DecodeCase{"Mixed", "\xF0\x9F\x98|\xED\xA0\x80|\xC0\xAF|\xFF",
                                 U_FFFD "|" U_FFFD U_FFFD U_FFFD "|" U_FFFD U_FFFD "|" U_FFFD}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BlankTest, UnicodeWhiteSpaceOnly) {
  const std::string_view blank[] = {
      "",
      "\n",
      "\r\n",
      " \t\v\f",
      "\xC2\xA0",                                          // U+00A0
      "\xE2\x80\x83\r\n",                                  // U+2003
      "\xE3\x80\x80",                                      // U+3000
      "\xC2\x85\xE1\x9A\x80",                              // U+0085 U+1680
      "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F",  // U+2028 U+2029 U+202F U+205F
  };
  for (auto s : blank) EXPECT_TRUE(is_blank(s)) << testing::PrintToString(s);

  const std::string_view not_blank[] = {
      "x",
      " \n.",
      "\xE2\x80\x8B",  // U+200B ZERO WIDTH SPACE is not White_Space
      "\xEF\xBB\xBF",  // BOM
      "\x1C",          // isspace() says yes in some locales; White_Space says no
      U_FFFD,
      "\xA0",  // a lone Latin-1 NBSP byte is invalid UTF-8, not a space
  };
  for (auto s : not_blank) EXPECT_FALSE(is_blank(s)) << testing::PrintToString(s);
}

// A stream cut anywhere, even inside a sequence, must be judged as the whole would be.
TEST(BlankTest, StreamCutAnywhereIsJudgedAsTheWhole) {
  const std::string_view streams[] = {
      "",
      " \r\n\t",
      "\xE3\x80\x80\xE3\x80\x80",   // U+3000 twice
      "\xC2\xA0 \xF0\x9F\x98\x80",  // U+00A0, then an emoji
      "\n\xE2\x80\xA8",             // ends in U+2028
      "\xE2\x80",                   // cut off for good: invalid at the end
      "\xE2\x80 ",                  // an invalid sequence followed by a space
      "\xF0\x9F\x98",               // a truncated four-byte sequence
      " \xED\xA0\x80",              // a surrogate
      "\xE1\x9A\x80x",              // U+1680, then a letter
  };
  for (std::string_view s : streams) {
    SCOPED_TRACE(testing::PrintToString(s));
    const bool whole = is_blank(s);
    for (std::size_t a = 0; a <= s.size(); ++a) {
      for (std::size_t b = a; b <= s.size(); ++b) {
        BlankScanner scanner;
        scanner.feed(s.substr(0, a));
        EXPECT_EQ(scanner.blank(), is_blank(s.substr(0, a))) << "after " << a << " bytes";
        scanner.feed(s.substr(a, b - a));
        scanner.feed(s.substr(b));
        EXPECT_EQ(scanner.blank(), whole) << "cut at " << a << " and " << b;
      }
    }
  }
  // One byte at a time through a sequence that needs all four.
  BlankScanner scanner;
  for (char c : std::string_view("\xF0\x9F\x98\x80")) scanner.feed(std::string_view(&c, 1));
  EXPECT_FALSE(scanner.blank());
}

// The one escape for control characters, by itself and over a text.
TEST(EscapeTest, ControlCharactersAndOnlyThoseAreEscaped) {
  EXPECT_EQ(escape_control('\n'), R"(\n)");
  EXPECT_EQ(escape_control('\r'), R"(\r)");
  EXPECT_EQ(escape_control('\t'), R"(\t)");
  EXPECT_EQ(escape_control(0x00), R"(\x00)");
  EXPECT_EQ(escape_control(0x1B), R"(\x1B)");
  EXPECT_EQ(escape_control(0x7F), R"(\x7F)");
  EXPECT_EQ(escape_control(0x9B), R"(\x9B)");
  for (char32_t c = 0; c < 0x100; ++c) {
    EXPECT_EQ(is_control(c), c < 0x20 || (c >= 0x7F && c <= 0xA0 - 1)) << static_cast<int>(c);
  }
  EXPECT_FALSE(is_control(0xFFFD));
  EXPECT_EQ(printable(std::string_view("a\0b\r\n\x1B[0m\xC2\x9B"
                                       "1m\xC3\xA9\xFF",
                                       16)),
            R"(a\x00b\r\n\x1B[0m\x9B1m)"
            "\xC3\xA9" U_FFFD);
  EXPECT_EQ(first_code_point("\xE2\x82\xAC!").value, char32_t{0x20AC});
  EXPECT_EQ(first_code_point("\xE2\x82\xAC!").length, 3u);
  EXPECT_EQ(first_code_point("\xE2\x82!").value, char32_t{0xFFFD});
  EXPECT_EQ(first_code_point("\xE2\x82!").length, 2u);
}

// The rules of the one escape walk, each against the same text: a name's invalid bytes are told
// apart, an output's each become U+FFFD; line breaks stay only where asked; a form's own escapes
// come first; the limit ends the text before the character that would pass it, never inside one.
TEST(EscapeTest, OneWalkUnderEachRule) {
  const std::string_view text("a\tb\n\x1B\xE2\x82\xAC\xFF\xE2\x82<", 12);
  auto angle = [](char32_t c, std::string_view, std::string& out) {
    if (c != '<') return false;
    out = "&lt;";
    return true;
  };
  struct Case {
    EscapeRules rules;
    std::string text;
    std::size_t used;
  };
  const Case cases[] = {
      {{},
       R"(a\tb\n\x1B)"
       "\xE2\x82\xAC" U_FFFD U_FFFD "<",
       12},
      {{.keep_line_breaks = true}, "a\tb\n\\x1B\xE2\x82\xAC" U_FFFD U_FFFD "<", 12},
      {{.escape_invalid_bytes = true},
       R"(a\tb\n\x1B)"
       "\xE2\x82\xAC"
       R"(\xFF\xE2\x82<)",
       12},
      {{.form = angle},
       R"(a\tb\n\x1B)"
       "\xE2\x82\xAC" U_FFFD U_FFFD "&lt;",
       12},
      {{.limit = 9}, R"(a\tb\n)", 4},
      {{.limit = 10}, R"(a\tb\n\x1B)", 5},
      {{.limit = 12}, R"(a\tb\n\x1B)", 5},
      {{.limit = 13},
       R"(a\tb\n\x1B)"
       "\xE2\x82\xAC",
       8},
      {{.limit = 0}, "", 0},
  };
  for (const Case& c : cases) {
    const Escaped e = escape(text, c.rules);
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.used, c.used) << c.text;
  }
  EXPECT_EQ(shown_name("/tmp/\x1B]0;x\x07\xC3\xA9\xC3/"), R"(/tmp/\x1B]0;x\x07)"
                                                          "\xC3\xA9"
                                                          R"(\xC3/)");
  EXPECT_EQ(shown_name(std::string(kShownNameBytes + 3, 'p')),
            std::string(kShownNameBytes, 'p') + "... (3 more bytes)");
}

}  // namespace
}  // namespace harness
