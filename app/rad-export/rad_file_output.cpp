/*
 * Fills a replacement file through base::replaceFileAtomically, either from memory or from another
 * file. Both functions hand it a callback that writes to the given descriptor and returns 0 or an
 * errno value instead of throwing.
 */
#include "app/rad-export/rad_file_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "app/base/file_system.h"

namespace nimbrel {

namespace fs = std::filesystem;

void writeRADFileAtomically(const fs::path& destination, std::span<const std::uint8_t> bytes) {
  base::replaceFileAtomically(
      destination, [&](int fd) { return base::writeAllBytes(fd, bytes.data(), bytes.size()); });
}

bool copyRADInput(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // A query that fails counts as "not the same file", so the copy goes ahead and meets the trouble
  // itself.
  if (fs::exists(destination, ec) && fs::equivalent(source, destination, ec)) return false;
  int in = -1;
  try {
    in = base::openRegularFileForReading(source);
  } catch (const std::system_error& e) {
    throw fs::filesystem_error("cannot open", source, e.code());
  }
  try {
    base::replaceFileAtomically(destination, [&](int fd) {
      std::vector<std::uint8_t> buffer(1 << 20);
      for (;;) {
        // A read may be short or interrupted: EINTR retries, n bytes are passed on, and 0 ends the
        // copy.
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        if (n == 0) return 0;
        if (const int error = base::writeAllBytes(fd, buffer.data(), static_cast<std::size_t>(n))) {
          return error;
        }
      }
    });
  } catch (...) {
    ::close(in);
    // The input descriptor is closed on this path too before the error travels on.
    throw;
  }
  ::close(in);
  return true;
}

}  // namespace nimbrel
