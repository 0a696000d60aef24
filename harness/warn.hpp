// Warnings on stderr: one line each, "warning: " and the text, written whole so that lines from
// different threads never interleave.  For what the user should know but that is no test's
// verdict: a sandbox that could not be removed, a selection that matches nothing.
#pragma once

#include <string_view>

namespace harness {

void warn(std::string_view message);

}  // namespace harness
