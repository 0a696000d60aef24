// Inbox file names and contents.
#include "kiv/inbox.hpp"

namespace kiv {

// The size test wants at least one character before the suffix, so an entry named just ".msg" is
// no message file.
bool is_message_name(std::string_view name) {
  return name.size() > 4 && name.substr(name.size() - 4) == ".msg";
}

Message parse_message_file(std::string content) {
  const std::string_view tag = kReplyToTag;
  if (content.compare(0, tag.size(), tag) == 0) {
    const auto end_of_line = content.find('\n', tag.size());
    // A tag with no newline after it falls through, and the whole content, tag included, becomes
    // the body.
    if (end_of_line != std::string::npos) {
      return {content.substr(tag.size(), end_of_line - tag.size()),
              content.substr(end_of_line + 1)};
    }
  }
  return {std::nullopt, std::move(content)};
}

}  // namespace kiv
