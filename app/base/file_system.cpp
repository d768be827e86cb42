/*
 * Carries out file operations so that a failure leaves no partial result under the wanted name.
 * Replacement writes a temporary file in the target's own folder, flushes it if asked, closes it
 * and then renames it, removing it when one of these steps reports an error. Linking falls back to
 * a copy, and a failed copy is cleaned up. Opening for reading and checking a path share one test
 * of the file's kind, so both refuse with the same errors.
 */
#include "app/base/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace nimbrel::base {

namespace fs = std::filesystem;

namespace {

class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int) const override { return "not a regular file"; }
};

// The error for a file of kind `mode`, or none for a regular file.
std::error_code kindError(mode_t mode) {
  // The empty error code tests as false, which callers take to mean a regular file.
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return std::error_code(EISDIR, std::generic_category());
  return notARegularFileError();
}

[[noreturn]] void fail(const char* what, const fs::path& file, int code) {
  throw fs::filesystem_error(what, file, std::error_code(code, std::generic_category()));
}

// Opens a fresh temporary file beside `file`. O_EXCL with random names avoids collisions with
// concurrent writers; the umask applies to `permissions` as for any new file.
int openTemporary(const fs::path& file, unsigned permissions, fs::path& temporary) {
  std::random_device device;
  std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ device());
  // The temporary file has to share the target's folder, because rename cannot cross file systems.
  // A bare name has no parent path and stands for the current folder.
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  for (int attempt = 0; attempt < 64; ++attempt) {
    char suffix[24];
    // Masked to 48 bits, the number prints as exactly twelve hex digits, so the suffix is 17
    // characters long. With the leading dot that leaves 255 - 1 - 17 = 237 bytes for the name.
    std::snprintf(suffix, sizeof suffix, ".tmp-%012llx",
                  static_cast<unsigned long long>(generator() & 0xffffffffffffULL));
    // The name may already be near the file system's limit of 255 bytes: the temporary one keeps
    // only as much of it as fits beside the dot and the suffix.
    const std::string name = file.filename().string().substr(0, 255 - 1 - std::strlen(suffix));
    temporary = folder / ("." + name + suffix);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            static_cast<mode_t>(permissions));
    if (fd >= 0) return fd;
    // Only a name already in use is worth another draw; a missing folder or a lack of permission
    // would fail again each time.
    if (errno != EEXIST) fail("cannot create temporary file", temporary, errno);
  }
  fail("cannot create temporary file", file, EEXIST);
}

}  // namespace

bool existsWithoutFollowingLinks(const fs::path& path) {
  std::error_code error;
  // When the status cannot be read its type is none, which exists() reports as false.
  return fs::exists(fs::symlink_status(path, error));
}

std::string firstFreeName(const std::string& base,
                          const std::function<bool(const std::string& candidate)>& isTaken) {
  if (!isTaken(base)) return base;
  for (std::int64_t number = 1;; ++number) {
    std::string candidate = base + "-" + std::to_string(number);
    if (!isTaken(candidate)) return candidate;
  }
}

std::error_code createHardLink(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  fs::create_hard_link(source, destination, error);
  return error;
}

void linkOrCopyItem(const fs::path& source, const fs::path& destination, const HardLinker& link) {
  std::error_code probe;
  // The link itself is examined, so a dangling link at the destination also counts as present and
  // is kept.
  if (fs::symlink_status(destination, probe).type() != fs::file_type::not_found) return;
  fs::create_directories(destination.parent_path());
  // An empty error code means the link was made; any error leads to the copy, whatever its cause,
  // such as two different file systems.
  if (!link(source, destination)) return;
  try {
    // Without an overwrite option this refuses a destination that appeared since the check above.
    // That file belongs to someone else, so the handler leaves it alone.
    fs::copy_file(source, destination);
  } catch (const fs::filesystem_error& error) {
    // Only a file this call created is removed: the destination did not exist before.
    if (error.code() != std::errc::file_exists) {
      std::error_code ignored;
      fs::remove(destination, ignored);
    }
    throw;
  }
}

// A write may take fewer bytes than asked, so the loop moves on by what was written: if 100 of 250
// go out, the next call offers the remaining 150. An interrupted call is repeated with the same
// bytes.
int writeAllBytes(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

void replaceFileAtomically(const fs::path& file, const FileFiller& fill,
                           const AtomicWriteOptions& options) {
  fs::path temporary;
  const int fd = openTemporary(file, options.permissions, temporary);
  int code = fill(fd);
  // Flushed before the rename, so that after a crash the final name does not lead to contents that
  // had not reached the disk.
  if (code == 0 && options.syncToDisk && ::fsync(fd) != 0) code = errno;
  if (code != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    fail("cannot write file", file, code);
  }
  // Some file systems report a failed write only at the close, so its result is checked while the
  // older file is still in place.
  if (::close(fd) != 0) {
    code = errno;
    ::unlink(temporary.c_str());
    fail("cannot write file", file, code);
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    // Saved first, because the unlink below may overwrite errno.
    code = errno;
    ::unlink(temporary.c_str());
    fail("cannot replace file", file, code);
  }
}

void writeFileAtomically(const fs::path& file, std::string_view bytes,
                         const AtomicWriteOptions& options) {
  replaceFileAtomically(
      file, [&](int fd) { return writeAllBytes(fd, bytes.data(), bytes.size()); }, options);
}

std::error_code notARegularFileError() {
  // Error codes compare equal only when they refer to the same category object, so there is a
  // single static one. The value 1 makes the code test as an error, since 0 would mean success.
  static const FileKindCategory category;
  return std::error_code(1, category);
}

int openRegularFileForReading(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  struct stat info {};
  std::error_code error;
  if (::fstat(fd, &info) != 0) {
    // Kept now because the close further down may change errno.
    error = std::error_code(errno, std::generic_category());
  } else {
    error = kindError(info.st_mode);
  }
  if (!error) {
    // Regular files ignore the flag today; clearing it keeps later reads plainly blocking.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  ::close(fd);
  throw std::system_error(error, path.string());
}

void checkRegularFileIfPresent(const fs::path& path) {
  struct stat info {};
  // Links are followed, as the later open would do. Any failure to examine the path returns here,
  // not just a missing file.
  if (::stat(path.c_str(), &info) != 0) return;
  if (const std::error_code error = kindError(info.st_mode)) throw std::system_error(error, path.string());
}

}  // namespace nimbrel::base
