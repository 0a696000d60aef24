// The session cache's text searched for one session: a lookup bisects the sorted layout kiv
// writes, reading a block at a time where it looks, and parses any other layout in full; what it
// finds is only a hint, which the caller verifies against the perch it names.
#include <algorithm>
#include <functional>
#include <memory>

#include "kiv/json_lookup.hpp"
#include "kiv/session_parts.hpp"

namespace kiv::lookup {

namespace {

// Where `needle` first occurs in `text` from `from` on.  string_view::find tries every place
// where the needle's first character occurs, and a quote occurs four times in every entry of a
// cache; Boyer-Moore-Horspool skips ahead, which a cache of many entries repays.
std::size_t find(std::string_view text, std::string_view needle, std::size_t from) {
  if (from > text.size()) return std::string_view::npos;
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  const auto at =
      std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), searcher);
  return at == text.end() ? std::string_view::npos : static_cast<std::size_t>(at - text.begin());
}

// A cache file's text, read a block at a time where it is looked at: a bisection of a large
// cache reads a few dozen blocks, not the whole file.  A truncated file reads as NUL bytes past
// its new end, which no entry holds.
class CacheText {
 public:
  explicit CacheText(sys::File& file)
      : file_(file),
        size_(static_cast<std::size_t>(file.stat().size)),
        data_(new char[size_ + 1]),
        loaded_((size_ + kBlock - 1) / kBlock, false) {}

  std::size_t size() const { return size_; }
  char operator[](std::size_t at) {
    load(at, 1);
    return data_[at];
  }
  // The `length` bytes at `at`, cut at the end.
  std::string_view substr(std::size_t at, std::size_t length) {
    if (at >= size_) return {};
    length = std::min(length, size_ - at);
    load(at, length);
    return {data_.get() + at, length};
  }
  // Where `needle` (two bytes) first occurs at or after `from`.
  std::size_t find(std::string_view needle, std::size_t from) {
    for (std::size_t at = from; at + needle.size() <= size_; ++at) {
      if ((*this)[at] == needle[0] && substr(at, needle.size()) == needle) return at;
    }
    return std::string_view::npos;
  }
  // All of it, for the searches that bisection cannot make.
  std::string_view all() { return substr(0, size_); }

 private:
  static constexpr std::size_t kBlock = 4096;

  void load(std::size_t at, std::size_t length) {
    for (std::size_t block = at / kBlock; block * kBlock < at + length && block < loaded_.size();
         ++block) {
      if (loaded_[block]) continue;
      const std::size_t begin = block * kBlock, want = std::min(kBlock, size_ - begin);
      std::error_code ec;
      std::size_t have = 0;
      while (have < want) {
        const std::size_t got =
            file_.read_at(begin + have, data_.get() + begin + have, want - have, ec);
        if (got == 0) break;
        have += got;
      }
      std::fill(data_.get() + begin + have, data_.get() + begin + want, '\0');
      loaded_[block] = true;
    }
  }

  sys::File& file_;
  std::size_t size_;
  std::unique_ptr<char[]> data_;  // untouched where not loaded, so never faulted in
  std::vector<bool> loaded_;
};

// The closing quote of the JSON string whose opening quote is at `open`.
std::size_t closing_quote(CacheText& text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// One `"<key>":"<id>"` entry of a cache in kiv's layout: the key as JSON text, quotes included,
// the id as written, and where the entry ends.
struct CacheEntry {
  std::string quoted_key;
  std::string id;
  std::size_t end;
};

// The entry that starts at `at`, if one does.
std::optional<CacheEntry> entry_at(CacheText& cache, std::size_t at) {
  const std::size_t key_end = closing_quote(cache, at);
  if (key_end == std::string_view::npos || cache.substr(key_end + 1, 2) != ":\"") {
    return std::nullopt;
  }
  const std::size_t id_end = closing_quote(cache, key_end + 2);
  if (id_end == std::string_view::npos || id_end + 1 >= cache.size() ||
      (cache[id_end + 1] != ',' && cache[id_end + 1] != '}')) {
    return std::nullopt;
  }
  return CacheEntry{std::string(cache.substr(at, key_end + 1 - at)),
                    std::string(cache.substr(key_end + 3, id_end - key_end - 3)), id_end + 1};
}

// The first entry that starts at or after `from` and before `to`.  An entry starts at a quote
// right after ',' (or the '{' at 0); a string that ends in a comma looks the same, and is no
// entry.
std::optional<CacheEntry> entry_from(CacheText& cache, std::size_t from, std::size_t to) {
  if (from <= 1) {
    if (auto entry = entry_at(cache, 1)) return entry;
    from = 2;
  }
  for (std::size_t comma = cache.find(",\"", from - 1);
       comma != std::string_view::npos && comma + 1 < to; comma = cache.find(",\"", comma + 1)) {
    if (auto entry = entry_at(cache, comma + 1)) return entry;
  }
  return std::nullopt;
}

// kiv writes its cache sorted by the keys' JSON text (render_cache), so a session is found by
// bisection, reading a few blocks of a large cache instead of all of it.  In a cache sorted any
// other way, or where a key or id holds what looks like an entry's start, it may be missed; the
// caller then searches the whole text.
std::optional<std::string> bisect(CacheText& cache, std::string_view quoted_key) {
  std::size_t low = 1,
              high = cache.size();  // the entry sought starts in [low, high), if it is there
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    auto entry = entry_from(cache, middle, high);
    if (!entry) {
      high = middle;
    } else if (entry->quoted_key == quoted_key) {
      return std::move(entry->id);
    } else if (entry->quoted_key < quoted_key) {
      low = entry->end;
    } else {
      high = middle;
    }
  }
  return std::nullopt;
}

// The value of `session_id` in a cache written by kiv: `"<key>":"<id>"` right after `{` or `,`.
// Any other layout, written by hand or by another tool, is parsed in full.
std::optional<std::string> id_in(CacheText& text, const std::string& session_id) {
  if (text.size() >= 2 && text[0] == '{' && text[1] == '"') {
    const std::string quoted = json_quoted(session_id);
    if (auto id = bisect(text, quoted)) return id;
    const std::string_view cache = text.all();
    const std::string needle = quoted + ":\"";
    for (std::size_t at = find(cache, needle, 1); at != std::string_view::npos;
         at = find(cache, needle, at + 1)) {
      if (cache[at - 1] != '{' && cache[at - 1] != ',') continue;
      const std::size_t start = at + needle.size();
      const std::size_t end = cache.find('"', start);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(cache.substr(start, end - start));
    }
    return std::nullopt;
  }
  const TopLevelString entry = top_level_string(text.all(), session_id);
  if (!entry.is_string) return std::nullopt;
  return entry.value;
}

}  // namespace

std::optional<std::string> cached_id(sys::File& cache, const std::string& session_id) {
  CacheText text(cache);
  return id_in(text, session_id);
}

}  // namespace kiv::lookup
