// Output rendering.  Sender and body are escaped before they go into the markup, so no body can
// close its element or pose as another sender; JSON escaping is left to nlohmann::json.
#include "kiv/render.hpp"

#include "kiv/json_lookup.hpp"
#include "kiv/limits.hpp"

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

namespace {

constexpr std::string_view kOpenWithSender = "<message from=\"", kOpenSenderEnd = "\">",
                           kOpen = "<message>", kClose = "</message>\n";

// The length of the valid UTF-8 sequence at the start of `text`, 0 when it is not one.
std::size_t utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  const unsigned char second = byte(1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
    return 0;
  }
  return length;
}

// What `text` becomes once escaped for markup (with `markup`) and then for JSON, in bytes: exact
// for valid UTF-8, and for any other byte the three of the replacement character, which is at
// least what JSON's replacement of an invalid sequence takes.
std::size_t escaped_size(std::string_view text, bool markup = true) {
  std::size_t bytes = 0;
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence(text.substr(at));
      bytes += length == 0 ? 3 : length;
      at += length == 0 ? 1 : length;
      continue;
    }
    ++at;
    if (markup && (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'')) {
      bytes += c == '&' ? 5 : c == '<' || c == '>' ? 4 : 6;  // &amp; &lt; &gt; &quot; &apos;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' ||
               c == '\t') {
      bytes += 2;
    } else {
      bytes += c < 0x20 ? 6 : 1;  // \u00XX
    }
  }
  return bytes;
}

// The markup kiv writes itself, escaped for JSON only.
std::size_t frame_size(std::string_view markup) {
  return escaped_size(markup, false);
}

}  // namespace

static_assert(kDocumentFrameBytes + kMaxNoticeBytes + kMaxHandOverBytes <= kMaxDocumentBytes);

std::size_t rendered_size(const Message& message) {
  return rendered_size(
      message.sender ? std::optional<std::string_view>(*message.sender) : std::nullopt,
      message.body);
}

std::size_t rendered_size(std::optional<std::string_view> sender, std::string_view body) {
  std::size_t bytes = escaped_size(body) + frame_size(kClose);
  if (sender) {
    bytes += frame_size(kOpenWithSender) + escaped_size(*sender) + frame_size(kOpenSenderEnd);
  } else {
    bytes += frame_size(kOpen);
  }
  return bytes;
}

std::size_t rendered_notice_size(std::string_view notice) {
  return escaped_size(notice);
}

std::string render_messages(const std::vector<Message>& messages) {
  std::string out = "<kiv_messages>\n";
  for (const Message& message : messages) {
    // An unknown sender gets no attribute at all rather than a made-up name someone could own.
    if (message.sender) {
      out += kOpenWithSender;
      out += escape_markup(*message.sender);
      out += kOpenSenderEnd;
    } else {
      out += kOpen;
    }
    out += escape_markup(message.body);
    out += kClose;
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
