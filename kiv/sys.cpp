// The platform-independent part of the system layer: kiv's own error reasons and their words,
// and what is built the same way on every system from the parts that are not.
#include "sys.hpp"

namespace kiv::sys {

namespace {

class FaultCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kiv"; }
  std::string message(int value) const override {
    switch (static_cast<Fault>(value)) {
      case Fault::symlink:
        return "a symbolic link";
      case Fault::not_regular:
        return "not a regular file";
      case Fault::not_directory:
        return "not a directory";
      case Fault::too_large:
        return "larger than its size bound";
      case Fault::lock_busy:
        return "held by another process";
    }
    return "unknown fault";
  }
};

}  // namespace

const std::error_category& fault_category() {
  static const FaultCategory category;
  return category;
}

std::error_code make_error_code(Fault fault) {
  return {static_cast<int>(fault), fault_category()};
}

std::string describe(const std::error_code& ec) {
  try {
    return ec.message();
  } catch (...) {
    return "error " + std::to_string(ec.value());
  }
}

std::optional<std::string> Dir::read(std::string_view name, std::size_t limit,
                                     std::error_code& ec) const {
  File file = open_regular(name, ec);
  if (ec) return std::nullopt;
  return file.read_all(limit, ec);
}

}  // namespace kiv::sys
