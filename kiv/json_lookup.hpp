// Reading what kiv needs out of JSON documents in linear time: one top-level string (the hook
// document's and info.json's "session_id"), and the string pairs of a flat object (the session
// cache).  Both stream through nlohmann's SAX parser, building no tree and never throwing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

enum class JsonShape {
  ok,          // the document is a JSON object
  invalid,     // not valid JSON
  not_object,  // valid JSON, but not an object
};

struct TopLevelString {
  JsonShape shape = JsonShape::invalid;
  bool present = false;    // the key is there (first occurrence counts)
  bool is_string = false;  // ... and its value is a string
  std::string value;
};

// The value of `key` in the top-level object of `text`.
TopLevelString top_level_string(std::string_view text, std::string_view key);

// The string-valued members of the top-level object of `text`, in document order (later
// duplicates dropped); false when `text` is not a JSON object.
bool string_members(std::string_view text, std::vector<std::pair<std::string, std::string>>& out);

// `text` as a JSON string literal, invalid UTF-8 replaced: the form kiv writes keys and values in.
std::string json_quoted(std::string_view text);

}  // namespace kiv
