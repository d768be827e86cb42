/*
 * Asks a COLMAP feature database through SQLite for its images' descriptor counts: one query for
 * the sum, one for the two largest. Both paths open the file read-only, prepare a single statement
 * and read integers from it, and a failure on the way becomes an empty answer instead of an
 * exception. Connection and statement are owned by unique_ptrs; the statement is declared later
 * and so finalized first, since sqlite3_close refuses a connection that still has statements.
 */
#include "app/colmap/colmap_database_counts.h"

#include <sqlite3.h>

#include <memory>

namespace nimbrel::colmap {

namespace {

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

}  // namespace

namespace {

using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

// Read-only and without creating: a path that is not a database stays as it is.
Database openReadOnly(const std::filesystem::path& database) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(database, error)) return nullptr;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Owned before the result is looked at: SQLite usually gives out a handle even when opening
  // fails, and that one has to be closed too.
  Database db(raw);
  if (opened != SQLITE_OK) return nullptr;
  return db;
}

}  // namespace

std::optional<std::int64_t> readColmapDescriptorTotal(const std::filesystem::path& database) {
  const auto db = openReadOnly(database);
  if (!db) return std::nullopt;
  sqlite3_stmt* rawStatement = nullptr;
  // SQLite opens lazily, so a file that is no database is refused only here, as is a database
  // without the table.
  if (sqlite3_prepare_v2(db.get(), "SELECT COUNT(*), SUM(rows), MIN(rows) FROM descriptors", -1,
                         &rawStatement, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(rawStatement);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
  // Over an empty table SUM and MIN are NULL, which reads as 0; the count tells that from a real
  // total. A single negative row count voids the sum.
  if (sqlite3_column_int64(statement.get(), 0) == 0 || sqlite3_column_int64(statement.get(), 2) < 0) {
    return std::nullopt;
  }
  return sqlite3_column_int64(statement.get(), 1);
}

std::optional<ColmapDescriptorCounts> readColmapDescriptorCounts(const std::filesystem::path& database) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(database, error)) return std::nullopt;
  sqlite3* raw = nullptr;
  // Read-only and without creating: a path that is not a database stays as it is.
  const int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
  if (opened != SQLITE_OK) return std::nullopt;
  sqlite3_stmt* rawStatement = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT rows FROM descriptors ORDER BY rows DESC LIMIT 2", -1, &rawStatement,
                         nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(rawStatement);
  ColmapDescriptorCounts counts;
  int found = 0;
  while (found < 2 && sqlite3_step(statement.get()) == SQLITE_ROW) {
    const std::int64_t rows = sqlite3_column_int64(statement.get(), 0);
    if (rows < 0) return std::nullopt;
    (found == 0 ? counts.largest : counts.secondLargest) = rows;
    ++found;
  }
  if (found == 0) return std::nullopt;
  if (found == 1) counts.secondLargest = counts.largest;
  return counts;
}

}  // namespace nimbrel::colmap
