// Reading a hook-check's stdout as the host does, and undoing XML's escaping of what it shows.
#include "hook_document.hpp"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace promises {
namespace {

using json = nlohmann::json;

HookOutput unparsable(std::string problem) {
  return HookOutput{HookOutput::Kind::Unparsable, {}, std::move(problem)};
}

// The UTF-8 bytes of a code point a character reference may name (XML 1.1's: every one but NUL
// and the surrogates), or nothing for another.
std::optional<std::string> utf8_of(std::uint32_t c) {
  if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The character a numeric reference's digits name ("#38", "#x26"), if any.
std::optional<std::string> numeric_reference(std::string_view digits) {
  int base = 10;
  if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char ch : digits) {
    int digit = -1;
    if (ch >= '0' && ch <= '9') digit = ch - '0';
    if (base == 16 && ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
    if (base == 16 && ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
  }
  return utf8_of(value);
}

// The text an entity's name ("amp", "#60") stands for, if any.
std::optional<std::string> entity_text(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (!name.empty() && name.front() == '#') return numeric_reference(name.substr(1));
  return std::nullopt;
}

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

// Calls `section(content)` for each CDATA section and `plain(text)` for the text between them,
// in order.  An unclosed section runs to the end.
template <class Plain, class Section>
void split_cdata(std::string_view text, Plain plain, Section section) {
  while (!text.empty()) {
    const auto open = text.find(kCdataOpen);
    if (open == std::string_view::npos) {
      plain(text);
      return;
    }
    plain(text.substr(0, open));
    text.remove_prefix(open + kCdataOpen.size());
    const auto close = text.find(kCdataClose);
    section(text.substr(0, close));
    if (close == std::string_view::npos) return;
    text.remove_prefix(close + kCdataClose.size());
  }
}

void append_unescaped_plain(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto amp = text.find('&');
    out.append(text.substr(0, amp));
    if (amp == std::string_view::npos) return;
    text.remove_prefix(amp);
    const auto semi = text.find(';');
    // Entity names are short; a far ';' belongs to other text.
    if (semi != std::string_view::npos && semi <= 12) {
      if (const auto replaced = entity_text(text.substr(1, semi - 1))) {
        out += *replaced;
        text.remove_prefix(semi + 1);
        continue;
      }
    }
    out += '&';
    text.remove_prefix(1);
  }
}

}  // namespace

HookOutput parse_hook_output(std::string_view out, bool blank) {
  if (blank) return HookOutput{};
  const json document = json::parse(out.begin(), out.end(), nullptr, false);
  if (document.is_discarded()) {
    return unparsable("stdout is not one JSON document (nor whitespace alone)");
  }
  if (!document.is_object()) return unparsable("stdout is JSON, but not an object");
  const auto specific = document.find("hookSpecificOutput");
  if (specific == document.end() || !specific->is_object()) {
    return unparsable("the document has no object \"hookSpecificOutput\"");
  }
  const auto event = specific->find("hookEventName");
  if (event == specific->end() || !event->is_string() ||
      event->get_ref<const std::string&>() != "UserPromptSubmit") {
    return unparsable("hookSpecificOutput's \"hookEventName\" is not \"UserPromptSubmit\"");
  }
  const auto context = specific->find("additionalContext");
  if (context == specific->end() || !context->is_string()) {
    return unparsable("hookSpecificOutput has no string \"additionalContext\"");
  }
  return HookOutput{HookOutput::Kind::Document, context->get<std::string>(), {}};
}

std::string xml_unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  split_cdata(
      text, [&](std::string_view plain) { append_unescaped_plain(out, plain); },
      [&](std::string_view content) { out.append(content); });
  return out;
}

std::string outside_cdata(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  split_cdata(
      text, [&](std::string_view plain) { out.append(plain); },
      [&](std::string_view) { out += '\0'; });
  return out;
}

namespace {

// Where in `part` its rarest byte first stands: a long body is looked for through that byte, so
// that a search costs about one pass over the text, where comparing the whole body at every
// place its first byte matches would cost the text's length times the body's when both repeat
// one letter.
std::size_t rarest_byte_at(std::string_view part) {
  std::size_t counts[256] = {};
  for (const char c : part) ++counts[static_cast<unsigned char>(c)];
  std::size_t best = 0;
  for (std::size_t i = 1; i < part.size(); ++i) {
    if (counts[static_cast<unsigned char>(part[i])] <
        counts[static_cast<unsigned char>(part[best])]) {
      best = i;
    }
  }
  return best;
}

}  // namespace

std::size_t count_occurrences(std::string_view text, std::string_view part) {
  if (part.empty() || part.size() > text.size()) return 0;
  const std::size_t anchor = rarest_byte_at(part);
  const char byte = part[anchor];
  std::size_t count = 0;
  // Each occurrence starting at s has `byte` at s + anchor; after one, the next starts past it.
  for (std::size_t at = text.find(byte, anchor); at != std::string_view::npos;) {
    const std::size_t start = at - anchor;
    if (start + part.size() > text.size()) break;
    if (text.compare(start, part.size(), part) == 0) {
      ++count;
      at = text.find(byte, start + part.size() + anchor);
    } else {
      at = text.find(byte, at + 1);
    }
  }
  return count;
}

ContextView::ContextView(std::string_view context)
    : raw_(context),
      escaped_(context.find('&') != std::string_view::npos ||
               context.find(kCdataOpen) != std::string_view::npos),
      unescaped_(escaped_ ? xml_unescaped(context) : std::string()) {}

std::size_t ContextView::times_shown(std::string_view body) const {
  const std::size_t raw = count_occurrences(raw_, body);
  return escaped_ ? std::max(raw, count_occurrences(unescaped_, body)) : raw;
}

std::size_t times_shown(std::string_view context, std::string_view body) {
  return ContextView(context).times_shown(body);
}

}  // namespace promises
