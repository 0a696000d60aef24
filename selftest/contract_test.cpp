// The contract's header against the seven tests' source: every constant of
// contract/include/hook_chain/contract.hpp that tests/hook_chain.cpp also spells must be, byte
// for byte, one of the string literals there (adjacent literals joined, escapes undone), so that
// neither can change without the other.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "build_paths.hpp"
#include "harness/fs.hpp"
#include "hook_chain/contract.hpp"

namespace {

// The value of the escape sequence at the start of `text` (after its backslash); `text` moves
// past it.
char unescape(std::string_view& text) {
  const char c = text.front();
  text.remove_prefix(1);
  switch (c) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case '0':
      return '\0';
    case 'x': {
      std::size_t digits = 0;
      while (digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits]))) {
        ++digits;
      }
      const char value = static_cast<char>(std::stoi(std::string(text.substr(0, digits)), 0, 16));
      text.remove_prefix(digits);
      return value;
    }
    default:
      return c;  // \" \\ \'
  }
}

// The ordinary literal at the start of `text` (past its opening quote), up to its closing quote.
std::string ordinary_literal(std::string_view& text) {
  std::string value;
  while (!text.empty() && text.front() != '"') {
    const char c = text.front();
    text.remove_prefix(1);
    value += c == '\\' ? unescape(text) : c;
  }
  if (!text.empty()) text.remove_prefix(1);
  return value;
}

// The raw literal at the start of `text` (past R"), delimiter and all.
std::string raw_literal(std::string_view& text) {
  const auto open = text.find('(');
  const std::string close = ")" + std::string(text.substr(0, open)) + "\"";
  text.remove_prefix(open + 1);
  const auto end = text.find(close);
  std::string value(text.substr(0, end));
  text.remove_prefix(end + close.size());
  return value;
}

// Skips whitespace and comments; whether anything but them was passed is not asked.
void skip_blank(std::string_view& text) {
  for (;;) {
    if (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
    } else if (text.substr(0, 2) == "//") {
      text.remove_prefix(std::min(text.size(), text.find('\n')));
    } else if (text.substr(0, 2) == "/*") {
      text.remove_prefix(text.find("*/") + 2);
    } else {
      return;
    }
  }
}

// Every string literal of C++ source `source`, adjacent ones joined as the compiler joins them.
std::set<std::string> string_literals(std::string_view source) {
  std::set<std::string> literals;
  std::string pending;
  bool in_literal = false;
  while (!source.empty()) {
    skip_blank(source);
    if (source.substr(0, 2) == "R\"") {
      source.remove_prefix(2);
      pending += raw_literal(source);
      in_literal = true;
      continue;
    }
    if (!source.empty() && source.front() == '"') {
      source.remove_prefix(1);
      pending += ordinary_literal(source);
      in_literal = true;
      continue;
    }
    if (in_literal) literals.insert(std::exchange(pending, {}));
    in_literal = false;
    if (source.empty()) break;
    if (source.front() == '\'') {  // a character literal, which may be a quote
      source.remove_prefix(1);
      if (source.front() == '\\') source.remove_prefix(1);
      source.remove_prefix(std::min(source.size(), source.find('\'', 1) + 1));
      continue;
    }
    source.remove_prefix(1);
  }
  if (in_literal) literals.insert(pending);
  return literals;
}

struct Constant {
  const char* name;
  std::string_view value;
};

// The contract's constants the seven spell; the rest (what a document holds) they never name.
constexpr Constant kSpelledBySeven[] = {
    {"kHookCheck", contract::kHookCheck},
    {"kHookIdle", contract::kHookIdle},
    {"kDeliver", contract::kDeliver},
    {"kHomeVariable", contract::kHomeVariable},
    {"kUserProfileVariable", contract::kUserProfileVariable},
    {"kZelHomeVariable", contract::kZelHomeVariable},
    {"kSessionVariable", contract::kSessionVariable},
    {"kClaudeDir", contract::kClaudeDir},
    {"kSettingsFile", contract::kSettingsFile},
    {"kLiveAgentIdsFile", contract::kLiveAgentIdsFile},
    {"kLiveAgentIdsText", contract::kLiveAgentIdsText},
    {"kDataRootDir", contract::kDataRootDir},
    {"kKiveryDir", contract::kKiveryDir},
    {"kSessionCacheFile", contract::kSessionCacheFile},
    {"kInfoFile", contract::kInfoFile},
    {"kReadyFile", contract::kReadyFile},
    {"kInboxDir", contract::kInboxDir},
    {"kSpoolFile", contract::kSpoolFile},
    {"kHasMessagesFlag", contract::kHasMessagesFlag},
    {"kIdleReadyFlag", contract::kIdleReadyFlag},
    {"kInfoKivIdKey", contract::kInfoKivIdKey},
    {"kInfoStartedKey", contract::kInfoStartedKey},
    {"kInfoModeKey", contract::kInfoModeKey},
    {"kInfoPidKey", contract::kInfoPidKey},
    {"kInfoSessionIdKey", contract::kInfoSessionIdKey},
    {"kInfoStateKey", contract::kInfoStateKey},
    {"kInfoStarted", contract::kInfoStarted},
    {"kInfoMode", contract::kInfoMode},
    {"kInfoState", contract::kInfoState},
    {"kInboxFileSuffix", contract::kInboxFileSuffix},
    {"kInboxExtension", contract::kInboxExtension},
    {"kReplyToPrefix", contract::kReplyToPrefix},
    {"kCreateMessagesTable", contract::kCreateMessagesTable},
    {"kInsertMessage", contract::kInsertMessage},
    {"kSeededSender", contract::kSeededSender},
    {"kSeededBody", contract::kSeededBody},
    {"kHookSpecificOutput", contract::kHookSpecificOutput},
    {"kMessagesElement", contract::kMessagesElement},
    {"kSessionIdKey", contract::kSessionIdKey},
    {"kHookEventNameKey", contract::kHookEventNameKey},
    {"kStopEvent", contract::kStopEvent},
};

class ContractTest : public ::testing::TestWithParam<Constant> {
 protected:
  static const std::set<std::string>& suite_literals() {
    static const std::set<std::string> literals =
        string_literals(harness::read_file(kSuiteSource).value());
    return literals;
  }
};

TEST_P(ContractTest, HeaderMatchesTheSevensLiteral) {
  const Constant& constant = GetParam();
  EXPECT_EQ(suite_literals().count(std::string(constant.value)), 1u)
      << "contract::" << constant.name << " is not, byte for byte, a literal of " << kSuiteSource
      << ": \"" << constant.value << "\"";
}

INSTANTIATE_TEST_SUITE_P(Constants, ContractTest, ::testing::ValuesIn(kSpelledBySeven),
                         [](const auto& info) { return std::string(info.param.name); });

// The reader itself: joined literals, escapes, raw literals, and quotes in comments and
// character literals, which are no literal's.
TEST(ContractLiterals, ReadAsTheCompilerReadsThem) {
  const auto literals = string_literals(
      "f(\"a\\n\" /* \"no\" */ \"b\"); // \"not\" this\n"
      "char q = '\"'; g(R\"x(raw \"text\")x\", \"\\x41\\\\\");");
  EXPECT_EQ(literals, (std::set<std::string>{"a\nb", "raw \"text\"", "A\\"}));
}

}  // namespace
