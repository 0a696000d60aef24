// The hook-check output: messages as XML-ish elements inside the host's hook JSON document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kiv/message.hpp"

namespace kiv {

// Escapes &, <, >, " and ' so text can sit in an element or a quoted attribute.
std::string escape_markup(std::string_view text);

// "<kiv_messages>" + one <message> element per message + "</kiv_messages>".
std::string render_messages(const std::vector<Message>& messages);

// The one-line JSON document the host reads from a UserPromptSubmit hook, ending in a line feed:
// the messages, then `notice` (what could not be read) as a <kiv_notice> element.  Empty when
// there is neither, so that nothing at all is printed.
std::string render_hook_output(const std::vector<Message>& messages, std::string_view notice = {});

}  // namespace kiv
