// hook-check's stdout as the host reads it, and a body found in what it shows.
//
// The host takes a hook's stdout as one JSON document; the text it hands the agent is
// hookSpecificOutput.additionalContext.  A tool may write a body there as it is, or escaped the
// way XML escapes text; finding a body undoes the latter, and nothing else of any tool's markup
// is presumed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace promises {

// How much of a hook-check's stdout is kept and parsed: enough for a document that shows a
// message of 20 MiB, escaped, beside others.
inline constexpr std::size_t kHookOutputBytes = std::size_t{64} * 1024 * 1024;

// What one hook-check's stdout was to the host.
struct HookOutput {
  enum class Kind {
    Blank,       // only whitespace: nothing shown
    Document,    // one JSON object with hookSpecificOutput as the host needs it
    Unparsable,  // anything else: the host cannot take it
  };
  Kind kind = Kind::Blank;
  std::string context;  // additionalContext of a Document
  std::string problem;  // why the host cannot take an Unparsable one, in plain words

  bool blank() const { return kind == Kind::Blank; }
  bool document() const { return kind == Kind::Document; }
  bool unparsable() const { return kind == Kind::Unparsable; }
};

// Reads `out` (raw bytes, `blank` as judged of the whole stream): whitespace alone is Blank;
// otherwise it must be one JSON object, whitespace around it allowed, whose hookSpecificOutput
// is an object with hookEventName "UserPromptSubmit" and a string additionalContext.
HookOutput parse_hook_output(std::string_view out, bool blank);

// `text` with XML's escaping undone: the five named entities, decimal and hexadecimal character
// references (to UTF-8), and CDATA sections (their content as it is).  Anything that is none of
// these, a reference to no character among them, stays as written.
std::string xml_unescaped(std::string_view text);

// `text` with every CDATA section (its markers too) replaced by one NUL, which no body holds:
// what of it a reader takes as markup and text rather than quoted content.
std::string outside_cdata(std::string_view text);

// How often `part` occurs in `text`, overlaps not counted; 0 for an empty `part`.
std::size_t count_occurrences(std::string_view text, std::string_view part);

// How often `body` is shown in `context`: as written or after undoing XML escaping, whichever
// finds it more often.
std::size_t times_shown(std::string_view context, std::string_view body);

inline bool shows(std::string_view context, std::string_view body) {
  return times_shown(context, body) > 0;
}

}  // namespace promises
