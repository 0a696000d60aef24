// The one line an interrupted suite prints, the same on every platform.
#include "harness/interrupt.hpp"

#include <algorithm>

namespace harness {

std::string interrupt_line(std::string_view what, std::vector<std::string> tests) {
  std::sort(tests.begin(), tests.end());
  std::string line = "interrupted by " + std::string(what);
  if (tests.empty()) return line + "; no test was running";
  line += " while running " + std::to_string(tests.size()) +
          (tests.size() == 1 ? " test: " : " tests: ");
  for (std::size_t i = 0; i < tests.size(); ++i) line += (i ? ", " : "") + tests[i];
  return line;
}

}  // namespace harness
