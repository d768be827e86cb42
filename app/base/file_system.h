// File operations written once for every library: presence without following links, free
// numbered names, hard link with a copy as fallback, and whole-file replacement that never leaves
// a half-written file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace nimbrel::base {

// Something is at `path`: a file, a folder, or a link, even one whose target is gone. A path that
// cannot be examined (no permission on a folder above it) counts as absent, so a caller looking
// for a free name goes on to create it and learns the real error there.
bool existsWithoutFollowingLinks(const std::filesystem::path& path);

// `base` when it is not taken, else the first free of base-1, base-2, ...
std::string firstFreeName(const std::string& base,
                          const std::function<bool(const std::string& candidate)>& isTaken);

// Makes `destination` a second name of `source`; an error means "could not link".
using HardLinker =
    std::function<std::error_code(const std::filesystem::path& source,
                                  const std::filesystem::path& destination)>;

// The file system's hard link.
std::error_code createHardLink(const std::filesystem::path& source,
                               const std::filesystem::path& destination);

// Keeps whatever exists at `destination` (even with other contents); otherwise makes its parent
// folders and a hard link, or a copy when linking fails. Throws std::filesystem::filesystem_error
// when the folders cannot be made or the copy fails; a copy cut short is removed, so no partial
// file is left to be kept by a later run.
void linkOrCopyItem(const std::filesystem::path& source, const std::filesystem::path& destination,
                    const HardLinker& link = createHardLink);

// Fills a file through its descriptor; returns 0, or the errno of what failed.
using FileFiller = std::function<int(int fd)>;

struct AtomicWriteOptions {
  // Flushed to the disk before the rename (records, exports); a cache entry a crash may lose
  // needs only the rename's atomicity.
  bool syncToDisk = true;
  // The new file's permissions before the umask: 0666 as for any new file, 0600 to keep it private.
  unsigned permissions = 0666;
};

// Writes through `fill` into a fresh temporary file beside `file`, then renames it over `file`.
// Throws std::filesystem::filesystem_error; on failure the older file (if any) is unchanged and no
// temporary file is left behind.
void replaceFileAtomically(const std::filesystem::path& file, const FileFiller& fill,
                           const AtomicWriteOptions& options = {});

// replaceFileAtomically with the given bytes.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

// Writes all of the bytes to `fd`, resuming after interruptions; 0 or the errno.
int writeAllBytes(int fd, const void* data, std::size_t size);

// The error of a path that names something other than a regular file or a folder: a FIFO, a
// socket or a device. Its message is "not a regular file".
std::error_code notARegularFileError();

// Opens `path` read-only when it is a regular file (links followed) and returns the descriptor.
// Everything a reader takes from a path comes through here: the open of a FIFO would otherwise
// wait for a writer for ever, and a device may never end. The open does not wait, and the kind is
// checked on the opened descriptor, so nothing can be swapped in between. Throws
// std::system_error with the path: the open's errno, EISDIR for a folder, or
// notARegularFileError().
int openRegularFileForReading(const std::filesystem::path& path);

// The same refusal for a path handed to a library that opens it itself (a codec, a player):
// throws when `path` exists and is not a regular file. A missing path is left to that open.
void checkRegularFileIfPresent(const std::filesystem::path& path);

}  // namespace nimbrel::base
