#include "app/formats/file_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/base/file_system.h"
#include "app/platform/errors/platform_error.h"

namespace nimbrel {

namespace {

PlatformError posixError(int error, const std::string& path) {
  return PlatformError("POSIX", error, path + ": " + std::strerror(error));
}

// Closes the descriptor on every way out of the constructor.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The most one read asks for: the kernel moves at most about 2 GiB per call anyway.
constexpr std::size_t kReadBlock = std::size_t{1} << 30;

}  // namespace

void readExactly(int fd, std::span<std::uint8_t> out, const std::string& path) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(fd, out.data() + done, std::min(out.size() - done, kReadBlock), static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw posixError(errno, path);
    if (got == 0) {
      throw PlatformError("POSIX", EIO, path + ": the file was cut short while it was read (" + std::to_string(done) +
                                            " of " + std::to_string(out.size()) + " bytes)");
    }
    done += static_cast<std::size_t>(got);
  }
}

FileBytes::FileBytes(const std::string& path) {
  OwnedFd file;
  try {
    file.fd = base::openRegularFileForReading(path);
  } catch (const std::system_error& e) {
    const bool posix = e.code().category() == std::generic_category();
    throw PlatformError("POSIX", posix ? e.code().value() : EINVAL, path + ": " + e.code().message());
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) throw posixError(errno, path);
  size_ = static_cast<std::size_t>(info.st_size);
  if (size_ == 0) return;
  // Memory of its own rather than the heap's, so large pages can back it: a scene of hundreds of
  // megabytes then costs a few hundred page faults instead of one for every 4 KiB.
  void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw posixError(errno, path);
  data_ = {static_cast<std::uint8_t*>(memory), Unmap{size_}};
  ::madvise(memory, size_, MADV_HUGEPAGE);  // a hint: without it the read is the same, only slower
  readExactly(file.fd, {data_.get(), size_}, path);
}

void FileBytes::Unmap::operator()(std::uint8_t* data) const { ::munmap(data, size); }

}  // namespace nimbrel
