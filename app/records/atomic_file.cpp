/*
 * Gives readers either the old content or the new, since the destination name is touched only by
 * the final rename. openTemporary creates a uniquely named sibling, then writeFileAtomically
 * fills, syncs and closes it before renaming. A failure in any of those later steps removes the
 * sibling before fail throws.
 */
#include "app/records/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace nimbrel::records {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& file, int code) {
  throw fs::filesystem_error(what, file, std::error_code(code, std::generic_category()));
}

// Opens a fresh temporary file beside `file`. O_EXCL with random names avoids collisions with
// concurrent writers; mode 0666 lets the umask decide the permissions as for any new file.
int openTemporary(const fs::path& file, fs::path& temporary) {
  std::random_device device;
  std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ device());
  for (int attempt = 0; attempt < 64; ++attempt) {
    char suffix[24];
    // The mask keeps 48 bits, so at most 12 hex digits: 5 + 12 characters plus the terminator need
    // 18 of the 24 bytes.
    std::snprintf(suffix, sizeof suffix, ".tmp-%012llx",
                  static_cast<unsigned long long>(generator() & 0xffffffffffffULL));
    temporary = file.parent_path() / ("." + file.filename().string() + suffix);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    // Only a name clash is worth another random name; other errors end the loop at once.
    if (errno != EEXIST) fail("cannot create temporary file", temporary, errno);
  }
  fail("cannot create temporary file", file, EEXIST);
}

}  // namespace

void writeFileAtomically(const fs::path& file, std::string_view bytes) {
  fs::path temporary;
  int fd = openTemporary(file, temporary);
  const char* data = bytes.data();
  size_t left = bytes.size();
  // Empty input skips the loop and still replaces the destination with an empty file.
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      // Saved first because close and unlink may overwrite errno.
      int code = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      fail("cannot write file", file, code);
    }
    // A write may be partial: if 4 of 10 bytes are taken, the next call starts at offset 4 with 6
    // left.
    data += written;
    left -= static_cast<size_t>(written);
  }
  // Syncing before the rename keeps a crash from leaving the final name on data that never reached
  // the disk.
  if (::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    fail("cannot write file", file, code);
  }
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    fail("cannot write file", file, code);
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    fail("cannot replace file", file, code);
  }
}

std::error_code markFileHidden(const fs::path&) { return {}; }

}  // namespace nimbrel::records
