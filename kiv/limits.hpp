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
// What one hook-check hands over, in message bodies; the rest waits for the next prompt.
inline constexpr std::size_t kMaxHandOverBytes = 16 * kMiB;

}  // namespace kiv
