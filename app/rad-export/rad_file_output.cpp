#include "app/rad-export/rad_file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace nimbrel {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The permissions an ordinary new file gets, since mkstemp makes its file private.
mode_t defaultFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Writes through `fill` into a temporary file beside `destination`, then renames it into place.
template <typename Fill>
void replaceAtomically(const fs::path& destination, Fill fill) {
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  std::string pattern = (folder / ("." + destination.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) fail("cannot create a temporary file for", destination, errno);
  const fs::path temporary(name.data());
  int error = 0;
  if (!fill(fd, error) || ::fchmod(fd, defaultFileMode()) != 0 || ::fsync(fd) != 0) {
    if (error == 0) error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    fail("cannot write", destination, error);
  }
  if (::close(fd) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    fail("cannot write", destination, error);
  }
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    fail("cannot replace", destination, error);
  }
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size, int& error) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void writeRADFileAtomically(const fs::path& destination, std::span<const std::uint8_t> bytes) {
  replaceAtomically(destination, [&](int fd, int& error) {
    return writeAll(fd, bytes.data(), bytes.size(), error);
  });
}

bool copyRADInput(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (fs::exists(destination, ec) && fs::equivalent(source, destination, ec)) return false;
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("cannot open", source, errno);
  try {
    replaceAtomically(destination, [&](int fd, int& error) {
      std::vector<std::uint8_t> buffer(1 << 20);
      for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          error = errno;
          return false;
        }
        if (n == 0) return true;
        if (!writeAll(fd, buffer.data(), static_cast<std::size_t>(n), error)) return false;
      }
    });
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
  return true;
}

}  // namespace nimbrel
