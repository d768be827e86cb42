#include "app/colmap/colmap_database_copy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "app/colmap/colmap_test_support.h"
#include "app/colmap/pairs_database_fixture.h"

namespace nimbrel::colmap {
namespace {

namespace fs = std::filesystem;
using testing::KilledWrite;
using testing::pairConfigs;
using testing::readText;
using testing::ScratchFolder;

std::string integrityCheck(const fs::path& database) {
  std::string result;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] ? values[0] : "NULL";
          return 0;
        },
        &result, nullptr);
  }
  sqlite3_close(db);
  return result;
}

// A COLMAP killed in the middle of a write leaves the database's truth split between the file
// and its side file: the copy is what SQLite reads of the pair, whole in one file, and the
// source's files stay as they were.
TEST(CopyColmapDatabase, ASourceLeftInTheMiddleOfAWriteIsCopiedAsSQLiteReadsIt) {
  const struct {
    const char* name;
    KilledWrite write;
    const char* side;
  } cases[] = {
      {"a hot rollback journal", KilledWrite::deletingInRollbackMode, "-journal"},
      {"a write-ahead log never checkpointed", KilledWrite::committedToTheLog, "-wal"},
  };
  std::vector<int> configs;
  for (int i = 0; i < 3000; ++i) configs.push_back(i % 3 ? 2 : 6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    const auto source = scratch.path() / "matched.db";
    const fs::path sourceSide = source.string() + c.side;
    testing::killWriterOf(source, configs, c.write);
    // The file alone is not that database.
    fs::copy_file(source, scratch.path() / "file-alone.db");
    ASSERT_NE(pairConfigs(scratch.path() / "file-alone.db"), configs);
    const auto sourceBytes = readText(source);
    const auto sideBytes = readText(sourceSide);

    const auto copy = scratch.path() / "database_global.db";
    copyColmapDatabase(source, copy);
    for (const char* suffix : {"-journal", "-wal"}) {
      EXPECT_FALSE(fs::exists(copy.string() + suffix)) << suffix;
    }
    EXPECT_EQ(pairConfigs(copy), configs);
    EXPECT_EQ(integrityCheck(copy), "ok");
    EXPECT_EQ(readText(source), sourceBytes);
    EXPECT_EQ(readText(sourceSide), sideBytes);
  }
}

// A database can hold gigabytes: the copy goes in stretches and asks before each whether to go
// on. An answer "stop" ends it there, nothing more is read, and the partial copy goes.
TEST(CopyColmapDatabase, TheCopyStopsBetweenStretchesAndRemovesWhatItWrote) {
  ScratchFolder scratch;
  const auto source = scratch.path() / "features.db";
  std::string bytes;
  for (int i = 0; i < 3 * 4096 + 100; ++i) bytes.push_back(static_cast<char>(i * 7));
  std::ofstream(source, std::ios::binary) << bytes;
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto copy = scratch.path() / "matched.db";
  int asked = 0;
  copyFileInChunks(source, copy, 4096, [&] { ++asked; });
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(readText(copy), bytes);
  EXPECT_EQ(fs::status(copy).permissions(), fs::status(source).permissions());
  fs::remove(copy);

  for (const int stopAt : {1, 2, 4}) {
    SCOPED_TRACE(stopAt);
    asked = 0;
    EXPECT_THROW(copyFileInChunks(source, copy, 4096,
                                  [&] {
                                    if (++asked == stopAt) throw tasks::CancellationError();
                                  }),
                 tasks::CancellationError);
    EXPECT_EQ(asked, stopAt);
    EXPECT_FALSE(fs::exists(copy));
  }

  // A raised cancel leaves an earlier copy and its side files as they were.
  std::ofstream(copy) << "earlier";
  std::ofstream(copy.string() + "-wal") << "log";
  tasks::CancelToken cancel;
  cancel.cancel();
  EXPECT_THROW(copyColmapDatabase(source, copy, cancel), tasks::CancellationError);
  EXPECT_EQ(readText(copy), "earlier");
  EXPECT_EQ(readText(copy.string() + "-wal"), "log");
}

}  // namespace
}  // namespace nimbrel::colmap
