/*
 * Opens a file, takes its size and maps it read-only; the constructor closes the descriptor on
 * success and failure alike, and the destructor releases the mapping.
 */
#include "app/formats/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/base/file_system.h"
#include "app/platform/errors/platform_error.h"

namespace nimbrel {

namespace {

PlatformError posixError(int error, const std::string& path) {
  return PlatformError("POSIX", error, path + ": " + std::strerror(error));
}

}  // namespace

MappedFile::MappedFile(const std::string& path) {
  int fd = -1;
  try {
    fd = base::openRegularFileForReading(path);
  } catch (const std::system_error& e) {
    const bool posix = e.code().category() == std::generic_category();
    // A code outside the generic category is not an errno value, so EINVAL stands in and the
    // message keeps the reason.
    throw PlatformError("POSIX", posix ? e.code().value() : EINVAL, path + ": " + e.code().message());
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw posixError(error, path);
  }
  size_ = static_cast<std::size_t>(info.st_size);
  // mmap rejects a length of zero, so an empty file keeps a null data_, which the destructor
  // skips.
  if (size_ > 0) {
    void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      throw posixError(error, path);
    }
    data_ = static_cast<const std::uint8_t*>(mapped);
  }
  ::close(fd);  // the mapping stays valid without the descriptor
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace nimbrel
