// kiv's entry point: puts the standard streams in the state the commands expect and runs one.
#include <iostream>
#include <string>
#include <vector>

#include "commands.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#else
#include <csignal>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bodies and documents pass through byte for byte; no CRLF translation.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#else
  // A host that stops reading must see a failed write (and kiv exit 0), not a killed hook.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return kiv::run(args, kiv::Environment::from_process(), {std::cin, std::cout, std::cerr});
  } catch (...) {
    std::cerr << "kiv: unexpected error\n";
    return args.empty() || args[0] != "deliver" ? 0 : 1;
  }
}
