// Rewriting a small file of kiv's own whole (the session cache, the record of misses, the notice
// memory): the new content goes into a scratch file of this process's own, which is then moved
// over the old, so that readers, which take no lock, see the old content or the new, never a mix.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "kiv/sys.hpp"

namespace kiv {

// Replaces `name` in `dir` with `content`; on failure the scratch file is removed again.
inline std::error_code rewrite_file(const sys::Dir& dir, std::string_view name,
                                    std::string_view content) {
  std::string scratch(name);
  scratch +=
      ".tmp-" + std::to_string(sys::process_id()) + "-" + std::to_string(sys::wall_clock_ns());
  std::error_code ec = dir.create(scratch, content);
  if (!ec) ec = dir.replace(scratch, name);
  if (ec) (void)dir.remove(scratch);
  return ec;
}

}  // namespace kiv
