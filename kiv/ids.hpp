// Kiv ids become directory names under the kivery, so every id is checked here before any path
// is built from it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

inline constexpr std::size_t kMaxIdLength = 64;

// Empty when `id` is acceptable, otherwise why it is not (fit to follow "id ... ").
std::string id_problem(std::string_view id);

inline bool is_valid_id(std::string_view id) {
  return id_problem(id).empty();
}

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace kiv
