// The working copies of COLMAP's database that a step makes beside the one it read (the matcher's
// and the global mapper's). SQLite keeps a database's unfinished writes in files beside it: a run
// ended while one was being written leaves them, and the next open of a file of that name rolls a
// rollback journal back into it, or reads a write-ahead log's pages over it, whatever the file
// now holds.
#pragma once

#include <filesystem>

namespace nimbrel::colmap {

// Replaces `copy` with a copy of the database `source`, and removes SQLite's side files of
// whatever database stood at `copy` before (its rollback journal, write-ahead log and
// shared-memory index). Throws std::filesystem::filesystem_error.
void copyColmapDatabase(const std::filesystem::path& source, const std::filesystem::path& copy);

}  // namespace nimbrel::colmap
