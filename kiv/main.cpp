// kiv's entry point: puts the process in the state the commands expect and runs one on its own
// standard streams.
#include <string>
#include <vector>

#include "kiv/commands.hpp"
#include "kiv/sys.hpp"

namespace {

class StdIn : public kiv::Input {
 public:
  long read(char* buffer, std::size_t size) override { return kiv::sys::read_stdin(buffer, size); }
};

class StdOut : public kiv::Output {
 public:
  explicit StdOut(int which) : which_(which) {}
  bool write(std::string_view bytes) override { return kiv::sys::write_fd(which_, bytes); }

 private:
  int which_;
};

}  // namespace

int main(int argc, char** argv) {
  kiv::sys::prepare_process();
  StdIn in;
  StdOut out(1), err(2);
  std::vector<std::string> args;
  try {
    args.assign(argv + 1, argv + argc);
    return kiv::run(args, kiv::Environment::from_process(), {in, out, err});
  } catch (...) {
    kiv::warn(err, "unexpected error");
    return args.empty() || args[0] != "deliver" ? 0 : 1;
  }
}
