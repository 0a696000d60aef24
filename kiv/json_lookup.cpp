// SAX handlers for the two lookups.  Depth is counted so that only members of the outermost object
// are taken; nested values are parsed (the document must still be valid) and dropped.
#include "kiv/json_lookup.hpp"

#include <nlohmann/json.hpp>
#include <unordered_set>

namespace kiv {

namespace {

using Json = nlohmann::json;

// Calls `on_member(key, value)` for every string-valued member of the top-level object.
template <typename OnMember>
class MemberScanner : public nlohmann::json_sax<Json> {
 public:
  explicit MemberScanner(OnMember on_member) : on_member_(std::move(on_member)) {}

  bool top_level_is_object() const { return top_is_object_; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& text) override {
    if (depth_ == 1 && in_member_) {
      // The callback gets the parser's own string by pointer, so it may move the text out instead
      // of copying it.
      on_member_(key_, &text);
      in_member_ = false;
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    open();
    return true;
  }
  bool end_object() override {
    --depth_;
    // open() has already reported this container and cleared in_member_, so value() finds nothing
    // to report here and just returns true.
    return value();
  }
  bool start_array(std::size_t) override {
    open();
    return true;
  }
  bool end_array() override {
    --depth_;
    return value();
  }
  bool key(string_t& text) override {
    if (depth_ == 1) {
      key_ = std::move(text);
      in_member_ = true;
    }
    return true;
  }
  // Returning false makes sax_parse give up and return false, so malformed input never raises an
  // exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A nested container or a non-string value of a top-level member.
  void open() {
    // For {"a":{"b":"x"}} this reports "a" with a null pointer, then depth 2 makes key() and
    // string() ignore "b" and "x".
    if (depth_ == 1 && in_member_) on_member_(key_, nullptr);
    ++depth_;
    if (depth_ == 2) in_member_ = false;
  }
  // A scalar that is not a string.
  bool value() {
    if (depth_ == 1 && in_member_) {
      on_member_(key_, nullptr);
      in_member_ = false;
    }
    return true;
  }

  OnMember on_member_;
  int depth_ = 0;
  bool top_is_object_ = false;
  // Set from a top-level key until its value is reported, so each key leads to one callback. It
  // also tells the elements of a top-level array, which sit at depth 1 too, from member values.
  bool in_member_ = false;
  std::string key_;
};

template <typename OnMember>
JsonShape scan(std::string_view text, OnMember on_member) {
  MemberScanner<OnMember> scanner(std::move(on_member));
  // Callbacks run during the parse, so members may already have been reported when a later syntax
  // error turns the result invalid.
  const bool valid = Json::sax_parse(text.begin(), text.end(), &scanner);
  if (!valid) return JsonShape::invalid;
  return scanner.top_level_is_object() ? JsonShape::ok : JsonShape::not_object;
}

}  // namespace

TopLevelString top_level_string(std::string_view text, std::string_view key) {
  TopLevelString found;
  found.shape = scan(text, [&](const std::string& member, std::string* value) {
    // The first occurrence decides even when it is no string: {"k":1,"k":"x"} looked up for "k"
    // ends present but not a string.
    if (found.present || member != key) return;
    found.present = true;
    found.is_string = value != nullptr;
    if (value != nullptr) found.value = std::move(*value);
  });
  // Drops a value picked up before the text proved invalid, keeping only the shape.
  if (found.shape != JsonShape::ok) {
    const JsonShape shape = found.shape;
    found = TopLevelString();
    found.shape = shape;
  }
  return found;
}

bool string_members(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  std::unordered_set<std::string> seen;
  const JsonShape shape = scan(text, [&](const std::string& member, std::string* value) {
    // Keys with non-string values are remembered too, so {"a":1,"a":"x"} yields no pair for "a".
    if (!seen.insert(member).second) return;
    if (value != nullptr) out.emplace_back(member, std::move(*value));
  });
  if (shape != JsonShape::ok) out.clear();
  return shape == JsonShape::ok;
}

std::string json_quoted(std::string_view text) {
  // The replace handler matters because dump() throws on invalid UTF-8 by default. The false
  // leaves valid non-ASCII characters unescaped.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kiv
