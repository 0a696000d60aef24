// A message as it is handed to an agent, whichever store it came from.
#pragma once

#include <optional>
#include <string>

namespace kiv {

struct Message {
  std::optional<std::string> sender;  // absent when the store did not say who sent it
  std::string body;
};

}  // namespace kiv
