// The contract between a host and its message tool, as constants: the names and bytes of
// everything the fixtures lay down in a sandbox home and every file or flag a tool is judged by.
// The promises suite, the benchmarks and the self-tests take them from here; a self-test keeps
// them equal to the literals the seven tests carry.
#pragma once

#include <string_view>

namespace contract {

// The tool's three commands.
inline constexpr std::string_view kHookCheck = "hook-check";
inline constexpr std::string_view kHookIdle = "hook-idle";
inline constexpr std::string_view kDeliver = "deliver";

// The environment a tool run gets.  KIV_SESSION_ID reaches the two hooks only, never deliver.
inline constexpr std::string_view kHomeVariable = "HOME";
inline constexpr std::string_view kUserProfileVariable = "USERPROFILE";
inline constexpr std::string_view kZelHomeVariable = "ZEL_HOME";
inline constexpr std::string_view kSessionVariable = "KIV_SESSION_ID";

// The home: the host's settings, and the data root below it.
inline constexpr std::string_view kClaudeDir = ".claude";
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kLiveAgentIdsFile = "LIVE_AGENT_IDS.json";
inline constexpr std::string_view kLiveAgentIdsText = R"({"ids":[],"last_used":""})";
inline constexpr std::string_view kDataRootDir = ".zel";
inline constexpr std::string_view kKiveryDir = "kivery";
inline constexpr std::string_view kSessionCacheFile = ".session-cache";

// One agent's perch, .zel/kivery/<kiv id>.
inline constexpr std::string_view kInfoFile = "info.json";
inline constexpr std::string_view kReadyFile = "ready";
inline constexpr std::string_view kInboxDir = "inbox";
inline constexpr std::string_view kSpoolFile = "spool.db";
inline constexpr std::string_view kHasMessagesFlag = ".has-messages";
inline constexpr std::string_view kIdleReadyFlag = ".idle-ready";

// info.json's keys, in the order the fixtures write them, and the values of three of them.
inline constexpr std::string_view kInfoKivIdKey = "kiv_id";
inline constexpr std::string_view kInfoStartedKey = "started";
inline constexpr std::string_view kInfoModeKey = "mode";
inline constexpr std::string_view kInfoPidKey = "pid";
inline constexpr std::string_view kInfoSessionIdKey = "session_id";
inline constexpr std::string_view kInfoStateKey = "state";
inline constexpr std::string_view kInfoStarted = "12:00:00 PDT";
inline constexpr std::string_view kInfoMode = "listen";
inline constexpr std::string_view kInfoState = "listener";

// An inbox file: named <nanoseconds since the epoch> + kInboxFileSuffix, holding the sender's
// line and then the body.
inline constexpr std::string_view kInboxFileSuffix = "-99999.msg";
inline constexpr std::string_view kInboxExtension = "msg";
inline constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";

// The spool's table exactly as the tool creates it, and the fixtures' row.
inline constexpr std::string_view kCreateMessagesTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";
inline constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)";
inline constexpr std::string_view kSeededSender = "friend";
inline constexpr std::string_view kSeededBody = "Hello from integration test";

// What hook-check prints when it shows messages.
inline constexpr std::string_view kHookSpecificOutput = "hookSpecificOutput";
inline constexpr std::string_view kHookEventName = "hookEventName";
inline constexpr std::string_view kAdditionalContext = "additionalContext";
inline constexpr std::string_view kUserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view kMessagesElement = "kiv_messages";

// The host's hook documents carry these keys.
inline constexpr std::string_view kSessionIdKey = "session_id";
inline constexpr std::string_view kHookEventNameKey = "hook_event_name";
inline constexpr std::string_view kStopEvent = "Stop";

}  // namespace contract
