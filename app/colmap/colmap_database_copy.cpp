#include "app/colmap/colmap_database_copy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>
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

[[noreturn]] void fail(const char* what, const fs::path& path, const fs::path& other = {}) {
  throw fs::filesystem_error(what, path, other, std::error_code(errno, std::generic_category()));
}

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr std::uint64_t kCopyChunkBytes = 8 << 20;

}  // namespace

void copyFileInChunks(const fs::path& source, const fs::path& copy, std::uint64_t chunkBytes,
                      const std::function<void()>& beforeChunk) {
  const FileCloser in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) fail("cannot open", source);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) fail("cannot inspect", source);
  FileCloser out{::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777)};
  if (out.fd < 0) fail("cannot create", copy, source);
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, 1 << 20)));
  try {
    for (bool more = true; more;) {
      beforeChunk();
      std::uint64_t left = chunkBytes;
      while (left > 0) {
        const ssize_t read = ::read(in.fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) fail("cannot read", source);
        if (read == 0) {
          more = false;
          break;
        }
        for (ssize_t written = 0; written < read;) {
          const ssize_t n = ::write(out.fd, buffer.data() + written, static_cast<std::size_t>(read - written));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) fail("cannot write", copy);
          written += n;
        }
        left -= static_cast<std::uint64_t>(read);
      }
    }
    if (::close(out.fd) != 0) {
      out.fd = -1;
      fail("cannot write", copy);
    }
    out.fd = -1;
  } catch (...) {
    std::error_code ignored;
    fs::remove(copy, ignored);
    throw;
  }
}

void copyColmapDatabase(const fs::path& source, const fs::path& copy, const tasks::CancelToken& cancel) {
  cancel.throwIfCancelled();
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove_all(copy.string() + suffix);
  const auto unlessCancelled = [&cancel] { cancel.throwIfCancelled(); };
  copyFileInChunks(source, copy, kCopyChunkBytes, unlessCancelled);
  // Copied rather than settled in place: the source belongs to the step that wrote it and stays
  // untouched. The shared-memory index is not copied; SQLite rebuilds it from the log.
  bool unfinished = false;
  for (const char* suffix : {"-journal", "-wal"}) {
    const fs::path side = source.string() + suffix;
    if (!base::existsWithoutFollowingLinks(side)) continue;
    copyFileInChunks(side, copy.string() + suffix, kCopyChunkBytes, unlessCancelled);
    unfinished = true;
  }
  if (unfinished) settleDatabase(copy);
}

}  // namespace nimbrel::colmap
