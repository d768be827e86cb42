// Tests only: a small COLMAP database holding just the two_view_geometries table (COLMAP 4's
// columns), one pair per given configuration, the side files a killed run leaves beside one, and
// the configurations a database still holds.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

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

// Pair i joins images i + 1 and i + 2 and has configs[i].
inline void writePairsDatabase(const std::filesystem::path& file, const std::vector<int>& configs) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string sql =
      "CREATE TABLE two_view_geometries(pair_id INTEGER PRIMARY KEY NOT NULL, rows INTEGER NOT "
      "NULL, cols INTEGER NOT NULL, data BLOB, config INTEGER NOT NULL, F BLOB, E BLOB, H BLOB, "
      "qvec BLOB, tvec BLOB); BEGIN;";
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const auto image = static_cast<std::int64_t>(i) + 1;
    sql += "INSERT INTO two_view_geometries VALUES(" + std::to_string(colmapPairId(image, image + 1)) +
           ", 120, 2, NULL, " + std::to_string(configs[i]) + ", NULL, NULL, NULL, NULL, NULL);";
  }
  sql += "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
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
    sql = "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; BEGIN;";
    for (std::size_t i = 0; i < configs.size(); ++i) {
      const auto image = static_cast<std::int64_t>(i) + 1;
      sql += "INSERT INTO two_view_geometries VALUES(" + std::to_string(colmapPairId(image, image + 1)) +
             ", 120, 2, NULL, " + std::to_string(configs[i]) + ", NULL, NULL, NULL, NULL, NULL);";
    }
    sql += "COMMIT;";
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
