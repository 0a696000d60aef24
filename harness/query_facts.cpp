// The query trace: an automatic extension that puts a statement trace on each new connection.
// The trace only notes the statement's text and the file of its main database; it runs on the
// thread that steps the statement, the test's own.
#include "harness/query_facts.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "harness/facts.hpp"

namespace harness {
namespace {

int note_statement(unsigned type, void*, void* statement, void* text) {
  if (type != SQLITE_TRACE_STMT || text == nullptr) return 0;
  const std::string sql(static_cast<const char*>(text));
  if (sql.starts_with("--")) return 0;  // a trigger's step, not a statement of the caller
  sqlite3* db = sqlite3_db_handle(static_cast<sqlite3_stmt*>(statement));
  const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
  const std::string name = file != nullptr ? file : "";
  note_query(sql, std::filesystem::path(std::u8string(name.begin(), name.end())));
  return 0;
}

int trace_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, note_statement, nullptr);
  return SQLITE_OK;
}

}  // namespace

void trace_queries_as_facts() noexcept {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_connection));
}

}  // namespace harness
