// deliver: checks both ids and the body, appends the message to the recipient's spool and raises
// .has-messages only after the row is committed, so a hook-check that sees the flag finds the row.
#include <chrono>
#include <utility>

#include "commands.hpp"
#include "files.hpp"
#include "ids.hpp"
#include "render.hpp"
#include "spool.hpp"

namespace kiv {

int deliver(const std::string& recipient, const std::string& sender, const Environment& env,
            Streams io) {
  const std::pair<const char*, const std::string*> ids[] = {{"recipient", &recipient},
                                                            {"sender", &sender}};
  for (const auto& [role, id] : ids) {
    if (const std::string problem = id_problem(*id); !problem.empty()) {
      io.err << "kiv: invalid " << role << " id " << json_quoted(*id) << ": it " << problem << '\n';
      return 2;
    }
  }
  try {
    const auto root = data_root(env);
    if (!root) {
      io.err << "kiv: no data directory: set ZEL_HOME or HOME\n";
      return 1;
    }
    const fs::path perch = kivery_dir(*root) / recipient;
    std::error_code ec;
    if (!fs::is_regular_file(perch / kInfoFile, ec)) {
      io.err << "kiv: no such agent: " << recipient << '\n';
      return 1;
    }
    const std::string body = read_all(io.in);
    if (!is_valid_utf8(body)) {
      io.err << "kiv: the message body is not valid UTF-8; nothing delivered\n";
      return 1;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    append_message(perch / kSpoolFile, sender, body, now);
    try {
      raise_flag(perch / kHasMessagesFlag);
    } catch (const std::exception& e) {
      io.err << "kiv: message stored, but " << recipient << " was not told: " << e.what() << '\n';
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    io.err << "kiv: deliver failed: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace kiv
