// The calling thread's name as debuggers, sanitizer reports, ps and top show it: the runner names
// each test's thread after its test.  One interface; posix/thread_name.cpp and
// win32/thread_name.cpp implement it.
#pragma once

#include <string>
#include <string_view>

namespace harness {

// Names the calling thread `name`, cut to what the system keeps (15 bytes on Linux, 63 on macOS).
void name_this_thread(std::string_view name);

// The calling thread's name; empty where the system gives none (Windows by default).
std::string this_thread_name();

}  // namespace harness
