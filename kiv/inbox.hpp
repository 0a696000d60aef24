// Message files in a perch's inbox/: reading them, and claiming each by moving it into
// delivered/, which is what makes a file shown exactly once however many hook-checks race.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "message.hpp"

namespace kiv {

namespace fs = std::filesystem;

inline constexpr const char* kReplyToTag = "__REPLY_TO__:";

struct InboxFile {
  fs::path path;
  Message message;
};

struct ClaimedFile {
  fs::path from;
  fs::path to;
  Message message;
};

// "__REPLY_TO__:<sender>\n<body>"; content without that first line is all body, sender unknown.
Message parse_message_file(std::string content);

// Every inbox/*.msg, in name order, read but not yet claimed.  A file that disappears meanwhile
// was claimed by someone else and is left out.  Throws KivError for a file that cannot be read,
// so the caller can give up before it has moved anything.
std::vector<InboxFile> read_inbox(const fs::path& perch_dir);

// Moves each file into <perch>/delivered/ and returns the ones this process won.  A file that
// cannot be moved for another reason stays in the inbox, with a line on `warnings`.
std::vector<ClaimedFile> claim(const fs::path& perch_dir, std::vector<InboxFile> files,
                               std::ostream& warnings);

// Puts claimed files back into the inbox, for when they could not be shown after all.
void unclaim(const std::vector<ClaimedFile>& claimed);

}  // namespace kiv
