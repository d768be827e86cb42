#include "app/colmap/baseline_pairs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <stdexcept>

#include "app/colmap/colmap_test_support.h"
#include "app/colmap/pairs_database_fixture.h"

namespace nimbrel::colmap {
namespace {

namespace fs = std::filesystem;
using testing::pairConfigs;
using testing::ScratchFolder;
using testing::writePairsDatabase;

// COLMAP's TwoViewGeometry::ConfigurationType: only the homography pairs that can be a view seen
// twice or a turn in place go; planar pairs with baseline, essential and fundamental pairs, and
// what the global mapper skips by itself (degenerate, watermark) stay.
TEST(PairsWithoutBaseline, OnlyPanoramicAndPlanarOrPanoramicPairsGo) {
  const struct {
    int config;
    const char* name;
    bool dropped;
  } cases[] = {
      {0, "UNDEFINED", false},    {1, "DEGENERATE", false}, {2, "CALIBRATED", false},
      {3, "UNCALIBRATED", false}, {4, "PLANAR", false},     {5, "PANORAMIC", true},
      {6, "PLANAR_OR_PANORAMIC", true}, {7, "WATERMARK", false}, {8, "MULTIPLE", false},
      {9, "CALIBRATED_RIG", false},
  };
  ScratchFolder scratch;
  const auto database = scratch.path() / "database_global.db";
  std::vector<int> configs, kept;
  for (const auto& c : cases) {
    EXPECT_EQ(isPairWithoutBaseline(c.config), c.dropped) << c.name;
    configs.push_back(c.config);
    if (!c.dropped) kept.push_back(c.config);
  }
  // The sample clip's view graph in small: twins (6) beside the pairs that carry the model (2).
  configs.insert(configs.end(), {2, 6, 2, 6, 3});
  kept.insert(kept.end(), {2, 2, 3});
  writePairsDatabase(database, configs);
  EXPECT_EQ(removePairsWithoutBaseline(database), 4);
  EXPECT_EQ(pairConfigs(database), kept);
  EXPECT_EQ(removePairsWithoutBaseline(database), 0);
}

// The copy comes from outside and may hold triggers of any kind; none of them fires.
TEST(PairsWithoutBaseline, TheDatabasesOwnTriggersDoNotFire) {
  const struct {
    const char* name;
    const char* trigger;
  } cases[] = {
      {"one that deletes the pairs with baseline",
       "CREATE TRIGGER t BEFORE DELETE ON two_view_geometries BEGIN "
       "DELETE FROM two_view_geometries WHERE config NOT IN (5, 6); END;"},
      {"one that stops the deletion",
       "CREATE TRIGGER t BEFORE DELETE ON two_view_geometries BEGIN SELECT RAISE(ABORT, 'kept'); END;"},
      {"one that puts each pair back",
       "CREATE TRIGGER t AFTER DELETE ON two_view_geometries BEGIN "
       "INSERT INTO two_view_geometries VALUES(old.pair_id + 1, 120, 2, NULL, old.config, NULL, NULL, "
       "NULL, NULL, NULL); END;"},
  };
  for (const auto& c : cases) {
    ScratchFolder scratch;
    const auto database = scratch.path() / "database_global.db";
    writePairsDatabase(database, {2, 6, 2, 5, 3, 6});
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.trigger, nullptr, nullptr, nullptr), SQLITE_OK) << c.name;
    sqlite3_close(db);
    EXPECT_EQ(removePairsWithoutBaseline(database), 3) << c.name;
    EXPECT_EQ(pairConfigs(database), (std::vector<int>{2, 2, 3})) << c.name;
  }
}

// Stands in for an expression that makes each row's removal slow: armed, its first call cancels
// the token; it counts the rows it is computed for after that, each of which would cost the
// user seconds.
struct CancelHook {
  static inline const tasks::CancelToken* token = nullptr;
  static inline bool armed = false;
  static inline int callsAfterCancel = 0;

  static void call(sqlite3_context* context, int, sqlite3_value** values) {
    if (armed) {
      if (token->isCancelled()) {
        ++callsAfterCancel;
      } else {
        token->cancel();
      }
    }
    sqlite3_result_value(context, values[0]);
  }
  // On every connection the process opens, the library's among them.
  static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_create_function(db, "cancel_hook", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   &CancelHook::call, nullptr, nullptr);
  }
  explicit CancelHook(const tasks::CancelToken& cancelToken) {
    token = &cancelToken;
    callsAfterCancel = 0;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&CancelHook::install));
  }
  ~CancelHook() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&CancelHook::install));
    armed = false;
    token = nullptr;
  }
};

// An index on an expression over the pairs is computed again for each row removed, which can
// take seconds a row while the statement's own steps are few: a cancel made while one row is
// computed ends the removal before the next, and the copy keeps its pairs.
TEST(PairsWithoutBaseline, ACancelEndsARemovalThatIsSlowForTheDatabasesOwnReasonsBeforeTheNextRow) {
  ScratchFolder scratch;
  const auto database = scratch.path() / "database_global.db";
  const std::vector<int> configs{2, 6, 2, 5, 3, 6, 5, 6};
  writePairsDatabase(database, configs);
  tasks::CancelToken token;
  CancelHook hook(token);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE INDEX slow ON two_view_geometries(cancel_hook(config))", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  CancelHook::armed = true;
  EXPECT_THROW(removePairsWithoutBaseline(database, token), tasks::CancellationError);
  EXPECT_TRUE(token.isCancelled());
  EXPECT_EQ(CancelHook::callsAfterCancel, 0);
  CancelHook::armed = false;
  EXPECT_EQ(pairConfigs(database), configs);
}

TEST(PairsWithoutBaseline, WhatIsNoPairsDatabaseIsAnErrorAndStaysAsItWas) {
  ScratchFolder scratch;
  std::ofstream(scratch.path() / "text.db") << "matched\n";
  writePairsDatabase(scratch.path() / "empty.db", {});
  for (const char* name : {"missing.db", "text.db"}) {
    EXPECT_THROW(removePairsWithoutBaseline(scratch.path() / name), std::runtime_error) << name;
  }
  EXPECT_FALSE(fs::exists(scratch.path() / "missing.db"));
  EXPECT_EQ(testing::readText(scratch.path() / "text.db"), "matched\n");
  EXPECT_EQ(removePairsWithoutBaseline(scratch.path() / "empty.db"), 0);
}

}  // namespace
}  // namespace nimbrel::colmap
