// kiv_deaf: a stand-in for kiv that closes its standard input first thing, without reading it, so
// that the suite's write of the hook document races with the close.  The contract lets a hook
// take its session from KIV_SESSION_ID instead of the document; whether the suite's write then
// succeeds or fails with a broken pipe is timing alone, and the suite's verdict must not depend
// on it.  KIV_DEAF_MODE says what comes after the close:
//   "contract" (or unset): the hooks run the reference kiv with no input, so they keep the whole
//                          contract; deliver, which needs its body, reads it and runs kiv too;
//   "exit-1":              every subcommand exits 1 at once.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "build_paths.hpp"
#include "harness/process.hpp"
#include "stand_in.hpp"

int main(int argc, char** argv) {
  stand_in::binary_streams();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* mode_variable = std::getenv("KIV_DEAF_MODE");
  const std::string_view mode = mode_variable != nullptr ? mode_variable : "contract";
  const bool deliver = mode == "contract" && !args.empty() && args.front() == "deliver";
  std::string input;
  if (deliver) {
    input.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    std::fclose(stdin);
  }
  if (mode == "exit-1") return 1;
  if (mode != "contract") {
    std::cerr << "kiv_deaf: unknown KIV_DEAF_MODE '" << mode << "'\n";
    return 125;
  }

  const harness::Command reference{kReferenceKiv, args, {}};
  auto outcome = harness::run_process(reference, input);
  if (!outcome.ok()) {
    std::cerr << "kiv_deaf: cannot run " << kReferenceKiv << ": " << outcome.error().description
              << "\n";
    return 125;
  }
  const harness::ProcessOutput& out = outcome.output();
  std::cout << out.out.bytes << std::flush;
  std::cerr << out.err.bytes << std::flush;
  return out.exit_code;
}
