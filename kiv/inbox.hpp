// Message files in a perch's inbox/: which entries are message files, and how a file's content
// splits into its sender and its body.
#pragma once

#include <string>
#include <string_view>

#include "kiv/message.hpp"

namespace kiv {

inline constexpr const char* kInboxDir = "inbox";
inline constexpr const char* kDeliveredDir = "delivered";
inline constexpr const char* kReplyToTag = "__REPLY_TO__:";

// Whether an inbox entry's name marks it as a message file: "<anything>.msg", lower case.
bool is_message_name(std::string_view name);

// "__REPLY_TO__:<sender>\n<body>"; content without that first line is all body, sender unknown.
Message parse_message_file(std::string content);

}  // namespace kiv
