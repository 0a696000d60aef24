// The platform-independent part of the system layer: kiv's own error reasons and their words,
// and what is built the same way on every system from the parts that are not.
#include "kiv/sys.hpp"

#include <algorithm>
#include <thread>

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

// Error codes compare equal only when they refer to the same category object, so everyone must get
// this one static instance.
const std::error_category& fault_category() {
  static const FaultCategory category;
  return category;
}

// Found through the is_error_code_enum specialization in sys.hpp; this is what lets `ec =
// Fault::too_large` and `ec != Fault::lock_busy` compile.
std::error_code make_error_code(Fault fault) {
  return {static_cast<int>(fault), fault_category()};
}

std::string describe(const std::error_code& ec) {
  // Building the message text may allocate and so throw; the fallback keeps the bare number.
  try {
    return ec.message();
  } catch (...) {
    return "error " + std::to_string(ec.value());
  }
}

std::optional<std::string> File::read_all(std::size_t limit, std::error_code& ec) {
  ec.clear();
  if (stat_.size > limit) {
    ec = Fault::too_large;
    return std::nullopt;
  }
  // The spare byte leaves room for the read that returns 0 at the end: a 10-byte file gets an
  // 11-byte buffer and never has to grow.
  std::string content(static_cast<std::size_t>(stat_.size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == content.size()) {
      // Growth stops at limit + 1 bytes, enough to prove a file grew past the bound: with limit
      // 100, a full 11-byte buffer becomes 101, and 101 bytes read means too_large, while exactly
      // 100 passes.
      if (content.size() > limit) break;
      content.resize(std::min(limit + 1, content.size() * 2 + 4096));
    }
    const std::size_t got = read_some(content.data() + have, content.size() - have, ec);
    if (ec) return std::nullopt;
    if (got == 0) break;
    have += got;
  }
  if (have > limit) {
    ec = Fault::too_large;
    return std::nullopt;
  }
  content.resize(have);
  return content;
}

std::optional<std::string> File::read_once(std::size_t limit, std::error_code& ec) {
  ec.clear();
  if (stat_.size > limit) {
    ec = Fault::too_large;
    return std::nullopt;
  }
  std::string content(static_cast<std::size_t>(stat_.size), '\0');
  std::size_t have = 0;
  while (have < content.size()) {
    const std::size_t got = read_some(content.data() + have, content.size() - have, ec);
    if (ec) return std::nullopt;
    // The file shrank since its stat; what was read is returned short, without an error.
    if (got == 0) break;
    have += got;
  }
  content.resize(have);
  return content;
}

std::optional<std::string> Dir::read(std::string_view name, std::size_t limit,
                                     std::error_code& ec) const {
  File file = open_regular(name, ec);
  if (ec) return std::nullopt;
  return file.read_all(limit, ec);
}

Lock Lock::acquire(const Dir& dir, std::string_view name, std::chrono::milliseconds wait,
                   std::error_code& ec) {
  ec.clear();
  Lock lock = open_file(dir, name, /*create=*/true, ec);
  if (ec) return Lock();
  // Short pauses first, for a holder's brief turn; at most 50 ms once it lasts.
  const auto give_up = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  // The first try comes before any look at the clock, so a zero wait still gets one attempt;
  // success leaves `ec` clear.
  while ((ec = lock.try_take())) {
    // Only a busy lock is worth retrying; any other error ends the wait at once and stays in `ec`.
    if (ec != Fault::lock_busy || std::chrono::steady_clock::now() >= give_up) return Lock();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return lock;
}

Lock Lock::take_existing(const Dir& dir, std::string_view name, std::error_code& ec) {
  ec.clear();
  Lock lock = open_file(dir, name, /*create=*/false, ec);
  if (ec) return Lock();
  if ((ec = lock.try_take())) return Lock();
  return lock;
}

}  // namespace kiv::sys
