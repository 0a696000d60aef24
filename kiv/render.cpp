// Output rendering.  Sender and body are escaped before they go into the markup, so no body can
// close its element or pose as another sender; JSON escaping is left to nlohmann::json.
#include "kiv/render.hpp"

#include "kiv/json_lookup.hpp"

namespace kiv {

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string render_messages(const std::vector<Message>& messages) {
  std::string out = "<kiv_messages>\n";
  for (const Message& message : messages) {
    // An unknown sender gets no attribute at all rather than a made-up name someone could own.
    out += message.sender ? "<message from=\"" + escape_markup(*message.sender) + "\">"
                          : std::string("<message>");
    out += escape_markup(message.body);
    out += "</message>\n";
  }
  out += "</kiv_messages>";
  return out;
}

std::string render_hook_output(const std::vector<Message>& messages, std::string_view notice) {
  std::string context;
  if (!messages.empty()) context = render_messages(messages);
  if (!notice.empty()) {
    if (!context.empty()) context += '\n';
    context += "<kiv_notice>" + escape_markup(notice) + "</kiv_notice>";
  }
  if (context.empty()) return {};
  // Keys in the order the host documents them; bodies from other writers may not be UTF-8, and a
  // replacement character beats losing the turn.
  return R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":)" +
         json_quoted(context) + "}}\n";
}

}  // namespace kiv
