// How the promises suite reads a hook-check's stdout and finds a body in it: what the host takes
// for a document, and XML escaping undone the way every escaping tool escapes.
#include <gtest/gtest.h>

#include <string>

#include "hook_document.hpp"

namespace {

using promises::HookOutput;

// `name` becomes the end of the gtest test name, so it must be unique among the cases and hold
// only letters, digits and underscores.
struct OutputCase {
  const char* name;
  std::string out;
  HookOutput::Kind kind;
};

// The cases below are built from this one valid document by cutting, doubling or wrapping it; its
// context "hi" is what the test expects back.
const std::string kDocument =
    R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"hi"}})";

class ParseHookOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(ParseHookOutput, TakesWhatTheHostTakes) {
  const OutputCase& c = GetParam();
  // The parser is told whether the output is blank rather than finding out itself, so the test
  // works it out here, over the four characters JSON counts as whitespace.
  const bool blank = c.out.find_first_not_of(" \t\r\n") == std::string::npos;
  const HookOutput output = promises::parse_hook_output(c.out, blank);
  EXPECT_EQ(output.kind, c.kind) << c.out << "\n" << output.problem;
  // Holds for each Document case, so a new one must carry the context "hi" too.
  if (output.document()) {
    EXPECT_EQ(output.context, "hi");
  }
  // Callers put `problem` in their failure messages, so it must say something.
  if (output.unparsable()) {
    EXPECT_FALSE(output.problem.empty());
  }
}

// Whitespace around the document is accepted, but nothing else is: a missing last brace, a second
// document or a trailing "ok" makes the whole output unparsable. So does valid JSON of the wrong
// shape, such as another event's name or a context that is a number. The byte FF never occurs in
// UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHookOutput,
    ::testing::Values(
        OutputCase{"empty", "", HookOutput::Kind::Blank},
        OutputCase{"whitespace", " \n\t\r\n", HookOutput::Kind::Blank},
        OutputCase{"document", kDocument, HookOutput::Kind::Document},
        OutputCase{"document_in_whitespace", "\n " + kDocument + "\n\n",
                   HookOutput::Kind::Document},
        OutputCase{"cut_short", kDocument.substr(0, kDocument.size() - 1),
                   HookOutput::Kind::Unparsable},
        OutputCase{"two_documents", kDocument + kDocument, HookOutput::Kind::Unparsable},
        OutputCase{"text_after", kDocument + "\nok", HookOutput::Kind::Unparsable},
        OutputCase{"plain_text", "hookSpecificOutput kiv_messages hi",
                   HookOutput::Kind::Unparsable},
        OutputCase{"array", "[" + kDocument + "]", HookOutput::Kind::Unparsable},
        OutputCase{"no_specific_output", R"({"additionalContext":"hi"})",
                   HookOutput::Kind::Unparsable},
        OutputCase{"other_event",
                   R"({"hookSpecificOutput":{"hookEventName":"Stop","additionalContext":"hi"}})",
                   HookOutput::Kind::Unparsable},
        OutputCase{"no_event", R"({"hookSpecificOutput":{"additionalContext":"hi"}})",
                   HookOutput::Kind::Unparsable},
        OutputCase{
            "context_not_text",
            R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":1}})",
            HookOutput::Kind::Unparsable},
        OutputCase{"invalid_utf8",
                   "{\"hookSpecificOutput\":{\"hookEventName\":\"UserPromptSubmit\","
                   "\"additionalContext\":\"\xFF\"}}",
                   HookOutput::Kind::Unparsable}),
    [](const auto& info) { return std::string(info.param.name); });

struct EscapeCase {
  const char* name;
  std::string escaped;
  std::string text;
};

class XmlUnescaped : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(XmlUnescaped, UndoesWhatXmlEscapes) {
  EXPECT_EQ(promises::xml_unescaped(GetParam().escaped), GetParam().text);
}

// Both 128231 and hexadecimal 1F4E7 name one character, the four bytes F0 9F 93 A7. References to
// zero, a surrogate, a value past 10FFFF or bad digits stay as written, as do unknown names.
// Inside CDATA nothing is unescaped. A body holding "]]>" has to be split over two sections, "a]]"
// and ">b", which must join again without a gap. An unclosed section runs to the end of the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlUnescaped,
    ::testing::Values(
        EscapeCase{"named", "&lt;a&gt; &amp; &quot;b&quot; &apos;c&apos;", "<a> & \"b\" 'c'"},
        EscapeCase{"decimal", "&#60;&#38;&#128231;", "<&\xF0\x9F\x93\xA7"},
        EscapeCase{"hexadecimal", "&#x3C;&#X26;&#x1F4E7;", "<&\xF0\x9F\x93\xA7"},
        EscapeCase{"no_such_character", "&#0; &#xD800; &#x110000; &#xZZ;",
                   "&#0; &#xD800; &#x110000; &#xZZ;"},
        EscapeCase{"unknown_and_lone", "&nbsp; & &; a&b", "&nbsp; & &; a&b"},
        EscapeCase{"cdata", "x<![CDATA[<&amp;>]]>y", "x<&amp;>y"},
        EscapeCase{"cdata_split_at_its_end", "<![CDATA[a]]]]><![CDATA[>b]]>", "a]]>b"},
        EscapeCase{"cdata_unclosed", "&lt;<![CDATA[&lt;", "<&lt;"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutsideCdata, KeepsMarkupAndDropsQuotedContent) {
  // A NUL takes the place of the section, so the text on its two sides does not join into
  // "<m></m>". The length 8 is three bytes, the NUL and four more; without it the expected string
  // would end at the NUL.
  EXPECT_EQ(promises::outside_cdata("<m><![CDATA[<m>x</m>]]></m>"), std::string("<m>\0</m>", 8));
}

TEST(CountOccurrences, CountsEachPlaceWithoutOverlaps) {
  EXPECT_EQ(promises::count_occurrences("abcabcab", "abc"), 2u);
  // Matches start at 0 and 2; counting overlaps would give 3.
  EXPECT_EQ(promises::count_occurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(promises::count_occurrences("xaaya", "a"), 3u);
  EXPECT_EQ(promises::count_occurrences("ab", "abc"), 0u);
  const std::string body = "message #1 " + std::string(5000, 'k');
  // Long runs of one letter before and after the bodies give a search many near matches. The first
  // body is followed by "#" and the second by more k's, so only the second matches with a "k"
  // added; neither has an "x" before it.
  const std::string text = std::string(3000, 'k') + body + "#" + body + std::string(9000, 'k');
  EXPECT_EQ(promises::count_occurrences(text, body), 2u);
  EXPECT_EQ(promises::count_occurrences(text, body + "k"), 1u);  // the first is followed by #
  EXPECT_EQ(promises::count_occurrences(text, "x" + body), 0u);
}

// The two counts are compared, not added: a body in CDATA is found both as written and after
// unescaping, and adding would count each showing twice.
TEST(TimesShown, CountsAsWrittenOrUnescapedWhicheverFindsMore) {
  EXPECT_EQ(promises::times_shown("<m>a &lt;b&gt;</m>", "a <b>"), 1u);
  EXPECT_EQ(promises::times_shown("<m>a <b></m>", "a <b>"), 1u);
  EXPECT_EQ(promises::times_shown("<![CDATA[x&y]]> and <![CDATA[x&y]]>", "x&y"), 2u);
  // Unescaping happens once: "&amp;lt;" becomes "&lt;" and stops there, not "<".
  EXPECT_EQ(promises::times_shown("&amp;lt;", "&lt;"), 1u);
  EXPECT_EQ(promises::times_shown("nothing here", "body"), 0u);
  // An empty body counts as not shown, rather than as found at every position.
  EXPECT_EQ(promises::times_shown("anything", ""), 0u);
  const promises::ContextView view("<m>x &amp; y</m><m><![CDATA[x & y]]></m>");
  // As written the body is found only in the CDATA section; unescaped it is found in both
  // elements, so the larger count, 2, is taken.
  EXPECT_EQ(view.times_shown("x & y"), 2u);
  EXPECT_TRUE(view.shows("x &amp; y"));
}

}  // namespace
