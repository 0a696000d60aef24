// The hook-check output: messages as XML-ish elements inside the host's hook JSON document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/message.hpp"

namespace kiv {

// Escapes &, <, >, " and ' so text can sit in an element or a quoted attribute.
std::string escape_markup(std::string_view text);

// The bytes `message` adds to the document render_hook_output() makes, its element escaped for
// markup and then for JSON; never fewer than it adds.
std::size_t rendered_size(const Message& message);
std::size_t rendered_size(std::optional<std::string_view> sender, std::string_view body);
// The bytes a notice adds inside its <kiv_notice> element, never fewer.
std::size_t rendered_notice_size(std::string_view notice);
// What the document holds beyond its messages' rendered_size() and its notice's: the JSON
// envelope, the markup around the messages and around the notice, and the line feed; the
// largest document is this, a notice of kMaxNoticeBytes and kMaxDocumentBytes less both of
// messages (limits.hpp).
inline constexpr std::size_t kDocumentFrameBytes = 256;

// "<kiv_messages>" + one <message> element per message + "</kiv_messages>".
std::string render_messages(const std::vector<Message>& messages);

// The one-line JSON document the host reads from a UserPromptSubmit hook, ending in a line feed:
// the messages, then `notice` (what could not be read) as a <kiv_notice> element.  Empty when
// there is neither, so that nothing at all is printed.
std::string render_hook_output(const std::vector<Message>& messages, std::string_view notice = {});

}  // namespace kiv
