/*
 * Checks the descriptor counts read from small SQLite files written on the spot, and the number of
 * matching threads chosen from them. The helper builds a database holding just the columns the
 * queries need, so COLMAP itself is not run. The first two tests cover the answers and the empty
 * answers of both read functions; the last follows a count from the file through the bytes a
 * thread needs to the thread choice.
 */
#include "app/colmap/colmap_database_counts.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/colmap/colmap_memory_budget.h"
#include "app/colmap/colmap_sfm_runner.h"
#include "app/colmap/colmap_test_support.h"

namespace nimbrel::colmap {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t GiB = 1ull << 30;

// A database with COLMAP's descriptors table holding one row per image with `rows` descriptors.
void writeDatabase(const fs::path& file, const std::vector<std::int64_t>& rows, bool withTable = true) {
  // The ASSERT macros return from the function they stand in, which is why this helper returns
  // void and hands nothing back.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string sql = "CREATE TABLE cameras(camera_id INTEGER PRIMARY KEY NOT NULL);";
  // Without the table the file is still a valid SQLite database. Rows may be passed only together
  // with the table, because the inserts below need it.
  if (withTable) {
    sql += "CREATE TABLE descriptors(image_id INTEGER PRIMARY KEY NOT NULL, rows INTEGER NOT NULL, "
           "cols INTEGER NOT NULL, data BLOB);";
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    sql += "INSERT INTO descriptors VALUES(" + std::to_string(i + 1) + ", " + std::to_string(rows[i]) + ", 128, NULL);";
  }
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ColmapDescriptorCounts, TheTwoLargestImagesOfTheDatabase) {
  testing::ScratchFolder scratch;
  struct Case {
    const char* name;
    std::vector<std::int64_t> rows;
    std::int64_t largest, second;
  };
  // The counts are out of order on purpose: the largest stands second and the runner-up last, so
  // taking the first rows as they come would fail. A single image has to answer 4096 for both
  // places.
  for (const auto& c : {Case{"frames.db", {9981, 15013, 12000, 14990}, 15013, 14990},
                        Case{"one.db", {4096}, 4096, 4096}}) {
    SCOPED_TRACE(c.name);
    writeDatabase(scratch.path() / c.name, c.rows);
    const auto counts = readColmapDescriptorCounts(scratch.path() / c.name);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->largest, c.largest);
    EXPECT_EQ(counts->secondLargest, c.second);
  }
  EXPECT_EQ(readColmapDescriptorTotal(scratch.path() / "frames.db"), 9981 + 15013 + 12000 + 14990);
  EXPECT_EQ(readColmapDescriptorTotal(scratch.path() / "one.db"), 4096);
}

TEST(ColmapDescriptorCounts, NothingFromWhatIsNoDatabaseWithDescriptors) {
  testing::ScratchFolder scratch;
  writeDatabase(scratch.path() / "no-images.db", {});
  writeDatabase(scratch.path() / "no-table.db", {}, false);
  std::ofstream(scratch.path() / "text.db") << "these words are no database";
  const std::string text = bytesOf(scratch.path() / "text.db");
  // The names fail at different points: the missing file at the regular-file check, the empty
  // table once no row is found, and the other two when the statement is prepared.
  for (const char* name : {"missing.db", "no-images.db", "no-table.db", "text.db"}) {
    EXPECT_FALSE(readColmapDescriptorCounts(scratch.path() / name)) << name;
    EXPECT_FALSE(readColmapDescriptorTotal(scratch.path() / name)) << name;
  }
  EXPECT_FALSE(readColmapDescriptorCounts(scratch.path()));  // a folder
  EXPECT_FALSE(fs::exists(scratch.path() / "missing.db"));   // not created by the read
  EXPECT_EQ(bytesOf(scratch.path() / "text.db"), text);
}

// Video frames with the 16,384 cap: the bound takes 32,768 descriptors an image (16 GiB a
// thread), so they match on one thread below 39 GB; the frames really hold about 15,000.
TEST(ColmapDescriptorCounts, MatchingThreadsFollowTheDescriptorsTheImagesHold) {
  testing::ScratchFolder scratch;
  records::ColmapPipelineInput input;
  input.imageFolder = scratch.path() / "images";
  input.flatInputKind = records::ColmapFlatInputKind::videoFrames;
  ColmapSfMRunnerSettings settings;
  settings.useHighFeatureSensitivity = true;
  settings.machine = ColmapMachine{23 * GiB, 8};
  const fs::path frames = scratch.path() / "frames.db";
  writeDatabase(frames, {9981, 15013, 14990});
  // The flag switches between 16 and 4 bytes for each combination of two descriptors. 15013 times
  // 14990 is 225,044,870 combinations, so one thread takes 3,600,717,920 bytes (about 3.35 GiB) or
  // a quarter of that.
  EXPECT_EQ(colmapMatchingBytesPerThread(ColmapDescriptorCounts{15013, 14990}, true), 16ull * 15013 * 14990);
  EXPECT_EQ(colmapMatchingBytesPerThread(ColmapDescriptorCounts{15013, 14990}, false), 4ull * 15013 * 14990);

  struct Case {
    std::uint64_t memory;
    fs::path database;
    int threads;
  };
  for (const auto& c : {Case{23 * GiB, frames, 2},                    // (10.35 - 0.5) GiB hold two 3.35 GiB pairs
                        Case{23 * GiB, scratch.path() / "none.db", 1},  // the bound: 16 GiB a thread
                        Case{8 * GiB, frames, 1},
                        Case{64 * GiB, frames, 8}}) {
    SCOPED_TRACE(c.database.filename().string() + " on " + std::to_string(c.memory / GiB) + " GiB");
    settings.machine = ColmapMachine{c.memory, 8};
    const ColmapThreadChoice choice = colmapMatchingChoice(input, settings, c.database);
    EXPECT_EQ(choice.threads, c.threads);
    // At least one thread has to run even if its pair alone is larger than the budget, as with the
    // 16 GiB bound on 23 GiB, so a choice of one thread may go over by that thread's bytes. With
    // more threads the peak must stay inside the budget.
    EXPECT_LE(choice.peakBytes, colmapMemoryBudget(c.memory) + (c.threads == 1 ? choice.bytesPerThread : 0));
  }
}

}  // namespace
}  // namespace nimbrel::colmap
