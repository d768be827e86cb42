#include "app/colmap/colmap_database_copy.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "app/base/file_system.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// Opening the copy with write access and reading it is what makes SQLite roll a hot journal back
// or recover a write-ahead log; the checkpoint then moves the log's pages into the file, and the
// close removes the side files.
void settleDatabase(const fs::path& database) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  const std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
  if (opened != SQLITE_OK ||
      sqlite3_exec(raw, "SELECT count(*) FROM sqlite_schema; PRAGMA wal_checkpoint(TRUNCATE);", nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error("Could not copy the COLMAP database to " + database.string() + ": " +
                             (raw ? sqlite3_errmsg(raw) : "out of memory"));
  }
}

}  // namespace

void copyColmapDatabase(const fs::path& source, const fs::path& copy) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove_all(copy.string() + suffix);
  fs::copy_file(source, copy);
  // Copied rather than settled in place: the source belongs to the step that wrote it and stays
  // untouched. The shared-memory index is not copied; SQLite rebuilds it from the log.
  bool unfinished = false;
  for (const char* suffix : {"-journal", "-wal"}) {
    const fs::path side = source.string() + suffix;
    if (!base::existsWithoutFollowingLinks(side)) continue;
    fs::copy_file(side, copy.string() + suffix);
    unfinished = true;
  }
  if (unfinished) settleDatabase(copy);
}

}  // namespace nimbrel::colmap
