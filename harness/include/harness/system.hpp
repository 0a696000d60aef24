// The few facts about the running process that tests record, behind one portable call each,
// defined in posix/process.cpp and win32/process.cpp so that no system header comes with them.
#pragma once

#include <cstdint>

namespace harness {

std::uint32_t current_process_id();

}  // namespace harness
