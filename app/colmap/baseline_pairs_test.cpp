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
