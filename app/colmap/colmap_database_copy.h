// The working copies of COLMAP's database that a step makes beside the one it read (the matcher's
// and the global mapper's). SQLite keeps a database's unfinished writes in files beside it: a run
// ended while one was being written leaves them, and the next open of a file of that name rolls a
// rollback journal back into it, or reads a write-ahead log's pages over it, whatever the file
// now holds. The main file alone is therefore not what SQLite reads: a COLMAP killed in the middle
// of a write leaves pages of the unfinished transaction in it, which only its journal undoes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "app/tasks/cancel_token.h"

namespace nimbrel::colmap {

// Replaces `copy` with a copy of the database `source` as SQLite reads it, and removes SQLite's
// side files of whatever database stood at `copy` before (its rollback journal, write-ahead log
// and shared-memory index). The source's own rollback journal or write-ahead log, when one is
// there, is copied along and settled in the copy (rolled back, or checkpointed into it), so the
// copy is one whole file and the source stays as it was. Throws
// std::filesystem::filesystem_error, or std::runtime_error with SQLite's text when a copy with
// side files cannot be settled. A database can hold gigabytes of features: the copy looks at
// `cancel` before every stretch of 8 MiB and ends with tasks::CancellationError once it is
// raised, its partial file removed.
void copyColmapDatabase(const std::filesystem::path& source, const std::filesystem::path& copy,
                        const tasks::CancelToken& cancel = {});

// Copies `source` into a new file `copy` (with the source's permission bits) in stretches of
// `chunkBytes`, calling `beforeChunk` before each; whatever it throws ends the copy, and the
// partial copy is removed. Throws std::filesystem::filesystem_error, also when `copy` exists.
void copyFileInChunks(const std::filesystem::path& source, const std::filesystem::path& copy,
                      std::uint64_t chunkBytes, const std::function<void()>& beforeChunk);

}  // namespace nimbrel::colmap
