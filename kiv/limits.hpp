// The size bounds on everything kiv reads, so that no file or input, however large, can make it
// use memory or time out of proportion.  docs/reference-kiv.md lists them for users.
#pragma once

#include <cstddef>

namespace kiv {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

// A message body: deliver refuses a larger one, hook-check skips a larger inbox file.
inline constexpr std::size_t kMaxBodyBytes = kMiB;
// An inbox file: a body of the bound and its reply-to line.
inline constexpr std::size_t kMaxInboxFileBytes = kMaxBodyBytes + 128;
// A spool row another writer made: a body of the bound and its sender.  A larger one is left
// pending and named, never handed over.
inline constexpr std::size_t kMaxSpoolRowBytes = kMaxBodyBytes + 128;
// The hook document on stdin; a larger one is not parsed (KIV_SESSION_ID stands in).
inline constexpr std::size_t kMaxHookDocumentBytes = 8 * kMiB;
// An agent's info.json.
inline constexpr std::size_t kMaxInfoBytes = kMiB;
// The session cache: room for well over 100,000 entries; a larger one is rebuilt, not trusted.
inline constexpr std::size_t kMaxSessionCacheBytes = 64 * kMiB;
// The record of perches that answers misses: some 20,000 perches with short ids.
inline constexpr std::size_t kMaxMissesBytes = kMiB;
// The whole document one hook-check prints (what a host keeps of a hook's stream), whatever its
// bodies hold: messages past it wait for the next prompt.
inline constexpr std::size_t kMaxDocumentBytes = 16 * kMiB;
// The notice's share of the document; entries past it are counted, not named.
inline constexpr std::size_t kMaxNoticeBytes = 64 * 1024;
// The messages' share: their size as rendered, escaping included (render.hpp), with room left
// for the notice and the document's frame.
inline constexpr std::size_t kMaxHandOverBytes = kMaxDocumentBytes - kMaxNoticeBytes - 1024;

}  // namespace kiv
