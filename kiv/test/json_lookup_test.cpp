// The linear JSON lookups: which member counts as the top-level one, what is invalid, and that
// neither a deep nor a wide document is a problem.
#include <gtest/gtest.h>

#include "kiv/json_lookup.hpp"

namespace kiv {
namespace {

// The lookups are tried on small texts for their rules and on huge ones for their cost.
// top_level_string reports the shape of the whole text along with one member, string_members
// collects all string members into the caller's vector, and json_quoted goes the other way, from
// bytes to JSON text.
TEST(JsonLookup, TopLevelStringTakesOnlyTheOutermostFirstMember) {
  // A member with the value 7 is present but no string, which keeps it apart from a missing one. A
  // text that breaks off after the member reports nothing found, so the whole text has to be
  // checked before an answer counts.
  const struct {
    std::string text;
    JsonShape shape;
    bool present, is_string;
    std::string value;
  } cases[] = {
      {R"({"session_id":"s"})", JsonShape::ok, true, true, "s"},
      {R"({"a":{"session_id":"nested"},"session_id":"top"})", JsonShape::ok, true, true, "top"},
      {R"({"a":[{"session_id":"in array"}]})", JsonShape::ok, false, false, ""},
      {R"({"session_id":"first","session_id":"second"})", JsonShape::ok, true, true, "first"},
      {R"({"session_id":7})", JsonShape::ok, true, false, ""},
      {R"({"session_id":{"x":"y"}})", JsonShape::ok, true, false, ""},
      {R"({"session_id":"\u00e9\n"})", JsonShape::ok, true, true, "\xc3\xa9\n"},
      {R"({})", JsonShape::ok, false, false, ""},
      {R"(["session_id","s"])", JsonShape::not_object, false, false, ""},
      {R"("session_id")", JsonShape::not_object, false, false, ""},
      {R"({"session_id":"s")", JsonShape::invalid, false, false, ""},
      {R"({"session_id":"s"} trailing)", JsonShape::invalid, false, false, ""},
      {"", JsonShape::invalid, false, false, ""},
  };
  for (const auto& c : cases) {
    const TopLevelString found = top_level_string(c.text, "session_id");
    EXPECT_EQ(found.shape, c.shape) << c.text;
    EXPECT_EQ(found.present, c.present) << c.text;
    EXPECT_EQ(found.is_string, c.is_string) << c.text;
    EXPECT_EQ(found.value, c.value) << c.text;
  }
}

// A parser that recursed would need 200,000 nested calls for the deep text. In the wide one,
// comparing each of 80,000 keys with those before it would take about 3.2 billion comparisons.
TEST(JsonLookup, DeepAndWideDocumentsAreParsedWithoutTrouble) {
  const std::string deep =
      "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"session_id\":\"deep\"}";
  EXPECT_EQ(top_level_string(deep, "session_id").value, "deep");
  std::string wide = "{";
  for (int i = 0; i < 80000; ++i)
    wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"session_id\":\"wide\"}";
  EXPECT_EQ(top_level_string(wide, "session_id").value, "wide");
}

// The number, the object and the string nested inside it are all passed over, and the second "b"
// does not replace the first.
TEST(JsonLookup, StringMembersKeepDocumentOrderAndTheFirstOfDuplicates) {
  std::vector<std::pair<std::string, std::string>> members;
  ASSERT_TRUE(string_members(R"({"b":"1","a":"2","n":3,"o":{"c":"4"},"b":"5"})", members));
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{{"b", "1"}, {"a", "2"}}));
  EXPECT_FALSE(string_members("[]", members));
  // The vector still held two pairs from the call before, so this shows that a failed call empties
  // it.
  EXPECT_TRUE(members.empty());
  EXPECT_FALSE(string_members("{\"a\":", members));
}

// Well-formed UTF-8 passes through unchanged, while the lone byte ff becomes ef bf bd, the
// replacement character U+FFFD.
TEST(JsonLookup, QuotedTextIsValidJsonWhateverTheBytes) {
  EXPECT_EQ(json_quoted("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(json_quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(json_quoted("bad \xff"), "\"bad \xef\xbf\xbd\"");
}

}  // namespace
}  // namespace kiv
