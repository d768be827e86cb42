#include "app/colmap/baseline_pairs.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace nimbrel::colmap {

namespace {

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

[[noreturn]] void fail(sqlite3* db, const std::filesystem::path& database) {
  throw std::runtime_error("Could not leave the pairs without baseline out of " + database.string() +
                           ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

bool isPairWithoutBaseline(int config) {
  return config == colmapPanoramicConfig || config == colmapPlanarOrPanoramicConfig;
}

std::int64_t removePairsWithoutBaseline(const std::filesystem::path& database,
                                        const tasks::CancelToken& cancelToken) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(database, error)) {
    throw std::runtime_error("Could not leave the pairs without baseline out of " + database.string() +
                             ": no such file");
  }
  sqlite3* raw = nullptr;
  // Without creating: a missing file is an error, never a new empty database.
  const int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  const std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
  if (opened != SQLITE_OK) fail(raw, database);
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr) != SQLITE_OK) {
    fail(raw, database);
  }
  // Asked at every step of the statement, where SQLite would look at an interrupt: a step can be
  // slow for reasons of the database's own (an index on an expression is computed again for each
  // row removed; 40 rows took a minute), so a cancel is heard before the next row, never a
  // thousand steps later. The question is one atomic read, little beside a row's removal.
  sqlite3_progress_handler(
      raw, 1,
      [](void* token) { return static_cast<const tasks::CancelToken*>(token)->isCancelled() ? 1 : 0; },
      const_cast<tasks::CancelToken*>(&cancelToken));
  const std::string sql = "DELETE FROM two_view_geometries WHERE config IN (" +
                          std::to_string(colmapPanoramicConfig) + ", " +
                          std::to_string(colmapPlanarOrPanoramicConfig) + ")";
  const int deleted = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
  if (deleted != SQLITE_OK) {
    if (sqlite3_errcode(raw) == SQLITE_INTERRUPT) throw tasks::CancellationError();
    fail(raw, database);
  }
  return sqlite3_changes64(raw);
}

}  // namespace nimbrel::colmap
