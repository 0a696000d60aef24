// Queries as facts: once installed, every SQLite statement the process runs notes itself and its
// database file for the current test's next check (facts.hpp), so that a check comparing a
// query's answer shows which query it was and what the database file is now.  Installed by the
// runner's entry point; each connection opened afterwards is traced.
#pragma once

namespace harness {

// Registers the trace with SQLite for every connection opened from now on.  Idempotent.
void trace_queries_as_facts() noexcept;

}  // namespace harness
