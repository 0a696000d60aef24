// What an interrupt does the same way on every platform once the tools are dead: the sandboxes
// removed, the kept ones named, the one line printed.
#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "harness/detail/interrupted.hpp"
#include "harness/fs.hpp"
#include "harness/remove_tree.hpp"
#include "harness/tempdir.hpp"
#include "harness/text.hpp"
#include "harness/warn.hpp"

namespace harness {

void remove_sandboxes_and_report(const live::Snapshot& alive, std::string_view what) {
  // The reports first: a JUnit file of what ran is worth more than anything after it, and a
  // console line of dots ends before the lines below.
  for (live::Listener* listener : alive.listeners) listener->interrupted(what);
  for (const auto& sandbox : alive.sandboxes) (void)remove_tree(sandbox.path);
  // A test that was still creating files may have put a directory back meanwhile.
  // What stays even then is named, as a sandbox that outlives its test is.
  for (const auto& sandbox : alive.sandboxes) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(sandbox.path, ec))) continue;
    remove_sandbox(sandbox.path);
  }

  // The failure sections that name the kept sandboxes will never be printed: name them here.
  std::string kept;
  for (const auto& sandbox : alive.kept) {
    kept += sandbox.test + ": sandbox kept: " + shown_name(path_to_utf8(sandbox.path)) + "\n";
  }
  std::fwrite(kept.data(), 1, kept.size(), stderr);

  std::vector<std::string> tests = alive.tests;
  std::sort(tests.begin(), tests.end());
  std::string line = "interrupted by " + std::string(what);
  if (tests.empty()) {
    line += "; no test was running";
  } else {
    line += " while running " + std::to_string(tests.size()) +
            (tests.size() == 1 ? " test: " : " tests: ");
    for (std::size_t i = 0; i < tests.size(); ++i) line += (i ? ", " : "") + tests[i];
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void warn_no_watcher(std::string_view reason) {
  warn("could not start the interrupt watcher (" + std::string(reason) +
       "); an interrupt ends the suite at once, leaving the running tools and their sandboxes");
}

}  // namespace harness
