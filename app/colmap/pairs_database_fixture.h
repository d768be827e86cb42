// Tests only: a small COLMAP database holding just the two_view_geometries table (COLMAP 4's
// columns), one pair per given configuration, the side files a killed run leaves beside one (or
// beside the database itself, by a writer killed in the middle of its write), and the
// configurations a database still holds.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nimbrel::colmap::testing {

// COLMAP's pair identifier of images `first` < `second`.
inline std::int64_t colmapPairId(std::int64_t first, std::int64_t second) {
  return 2147483647LL * first + second;
}

// The statements that insert the pairs: pair i joins images i + 1 and i + 2 and has configs[i];
// its match data is `dataBytes` zero bytes (none: NULL).
inline std::string pairInserts(const std::vector<int>& configs, int dataBytes = 0) {
  const std::string data = dataBytes > 0 ? "zeroblob(" + std::to_string(dataBytes) + ")" : "NULL";
  std::string sql;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const auto image = static_cast<std::int64_t>(i) + 1;
    sql += "INSERT INTO two_view_geometries VALUES(" + std::to_string(colmapPairId(image, image + 1)) +
           ", 120, 2, " + data + ", " + std::to_string(configs[i]) + ", NULL, NULL, NULL, NULL, NULL);";
  }
  return sql;
}

// A database of the pairs of pairInserts.
inline void writePairsDatabase(const std::filesystem::path& file, const std::vector<int>& configs,
                               int dataBytes = 0) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "CREATE TABLE two_view_geometries(pair_id INTEGER PRIMARY KEY NOT NULL, rows INTEGER NOT "
      "NULL, cols INTEGER NOT NULL, data BLOB, config INTEGER NOT NULL, F BLOB, E BLOB, H BLOB, "
      "qvec BLOB, tvec BLOB); BEGIN;" + pairInserts(configs, dataBytes) + "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// How a writer of a pairs database ends in the middle of its work.
enum class KilledWrite {
  // Deleting every pair inside a transaction, with a cache so small that the changed pages reach
  // the file before the commit: the file holds a half-done deletion and its rollback journal the
  // pages as they were.
  deletingInRollbackMode,
  // Its pairs inserted and committed into a write-ahead log that was never checkpointed: the file
  // holds the empty table, the log every pair.
  committedToTheLog,
};

// Writes the pairs database `file` of `configs` (each pair with some match data, so that it
// spans many pages) and kills a process that writes to it as `write` says with SIGKILL, as a
// killed COLMAP would be: what SQLite reads of `file` is then still its `configs`.
inline void killWriterOf(const std::filesystem::path& file, const std::vector<int>& configs,
                         KilledWrite write) {
  const bool log = write == KilledWrite::committedToTheLog;
  writePairsDatabase(file, log ? std::vector<int>{} : configs, 200);
  const std::string sql =
      log ? "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; BEGIN;" + pairInserts(configs, 200) +
                "COMMIT;"
          : "PRAGMA cache_size=2; BEGIN; DELETE FROM two_view_geometries;";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      ::_exit(1);
    }
    ::raise(SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(std::filesystem::exists(file.string() + (log ? "-wal" : "-journal")));
}

// The bytes of the side file ("-journal" or "-wal") that a database of `configs` pairs leaves
// beside itself when its run ends in the middle of a write: a rollback journal taken while all
// its pairs were being deleted, or a write-ahead log holding the whole database, never
// checkpointed. Made in `folder` under another name.
inline std::string staleSideFile(const std::filesystem::path& folder, const std::string& suffix,
                                 const std::vector<int>& configs) {
  const auto database = folder / "stale.db";
  const bool wal = suffix == "-wal";
  writePairsDatabase(database, wal ? std::vector<int>{} : configs);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  std::string sql;
  if (wal) {
    sql = "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; BEGIN;" + pairInserts(configs) + "COMMIT;";
  } else {
    // Without syncs the journal's header counts its pages by its size, as a hot journal that
    // was synced would.
    sql = "PRAGMA synchronous=OFF; BEGIN; DELETE FROM two_view_geometries;";
  }
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  std::ifstream in(database.string() + suffix, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty());
  if (!wal) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::filesystem::remove(database);
  return bytes;
}

// The configurations of the pairs the database holds, in pair order.
inline std::vector<int> pairConfigs(const std::filesystem::path& file) {
  std::vector<int> configs;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "SELECT config FROM two_view_geometries ORDER BY pair_id",
        [](void* out, int, char** values, char**) {
          static_cast<std::vector<int>*>(out)->push_back(std::stoi(values[0]));
          return 0;
        },
        &configs, nullptr);
  }
  sqlite3_close(db);
  return configs;
}

}  // namespace nimbrel::colmap::testing
