// Naming: which ids may become perch names, which bodies count as UTF-8, where the data root is.
#include <gtest/gtest.h>

#include "kiv/ids.hpp"
#include "kiv/paths.hpp"

namespace kiv {
namespace {

// Tables of inputs and expected answers are run through the functions that judge names, text and
// paths. For ids two functions are held to each other: id_problem must return an empty text
// exactly when is_valid_id says yes. The rows of 64 and 65 characters pin the longest name
// allowed.
TEST(KivId, AcceptsOnlySafeNames) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"msg-agent", true},
      {"a", true},
      {"A.b_c-9", true},
      {"trailing.", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {"../x", false},
      {"..", false},
      {".hidden", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"a:b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      {"line\nbreak", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_id(c.id), c.valid) << '"' << c.id << '"';
    EXPECT_EQ(id_problem(c.id).empty(), c.valid) << '"' << c.id << '"';
  }
}

// Empty text and an embedded NUL both count as well formed. The NUL row gives its length, 10,
// because a bare literal would end at the NUL and test only "nul".
TEST(Utf8, TellsWellFormedFromBroken) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii\n", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {std::string("nul\0inside", 10), true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xe2\x82", false},          // cut short
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong '/'
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // lone continuation
      {"ok\xc3(", false},
  };
  // PrintToString escapes the broken bytes, so a failure message stays readable.
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

// ZEL_HOME is the root itself, while the other two are homes that get .zel appended: /z stays /z,
// but /h gives /h/.zel. With none of them set there is no root at all, rather than a guess.
TEST(DataRoot, PrefersZelHomeThenHomeThenUserProfile) {
  const fs::path z = "/z", h = "/h", u = "/u";
  const struct {
    Environment env;
    std::optional<fs::path> root;
  } cases[] = {
      {{z, h, u, ""}, z},
      {{fs::path(), h, u, ""}, h / ".zel"},  // an empty ZEL_HOME counts as unset
      {{std::nullopt, h, u, ""}, h / ".zel"},
      {{std::nullopt, std::nullopt, u, ""}, u / ".zel"},
      {{std::nullopt, std::nullopt, std::nullopt, ""}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(data_root(c.env), c.root);
}

}  // namespace
}  // namespace kiv
