// The one exception type kiv throws for faults it can describe to the user; the commands turn it
// into a "kiv: ..." line on stderr.
#pragma once

#include <stdexcept>

namespace kiv {

class KivError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kiv
