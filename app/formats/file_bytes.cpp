#include "app/formats/file_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/base/file_system.h"
#include "app/platform/errors/platform_error.h"

namespace nimbrel {

namespace {

PlatformError posixError(int error, const std::string& path) {
  return PlatformError("POSIX", error, path + ": " + std::strerror(error));
}

// The most one read asks for: the kernel moves at most about 2 GiB per call anyway.
constexpr std::size_t kReadBlock = std::size_t{1} << 30;

// The length of the part `declared` asks for of a file of `fileSize` bytes. `holdThrough(n)` makes
// the file's first n bytes available and returns them; n only grows.
template <typename HoldThrough>
std::uint64_t declaredLength(std::uint64_t fileSize, const DeclaredBytes& declared, HoldThrough holdThrough) {
  std::span<const std::uint8_t> head;
  for (;;) {
    const DeclaredExtent answer = declared(head);
    const std::uint64_t wanted = answer.bytes;
    // A header declaring more than the file holds is refused as cut short from what is held:
    // the rest of the file could not change that, so it is not read. (The first ask is the
    // header's own window, which a file smaller than it is read whole to fill, as is every ask
    // for more of a header not yet ended.)
    if (wanted > fileSize && !head.empty() && !answer.headerIncomplete) return head.size();
    const std::uint64_t through = wanted >= fileSize ? fileSize : wanted + 1;
    if (through <= head.size()) return through;
    head = holdThrough(through);
  }
}

}  // namespace

void readExactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out, const std::string& path) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(fd, out.data() + done, std::min(out.size() - done, kReadBlock),
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw posixError(errno, path);
    if (got == 0) {
      throw PlatformError("POSIX", EIO, path + ": the file was cut short while it was read (" +
                                            std::to_string(offset + done) + " of " +
                                            std::to_string(offset + out.size()) + " bytes)");
    }
    done += static_cast<std::size_t>(got);
  }
}

OpenedFile::OpenedFile(const std::string& path) : path_(path) {
  try {
    fd_ = base::openRegularFileForReading(path);
  } catch (const std::system_error& e) {
    const bool posix = e.code().category() == std::generic_category();
    throw PlatformError("POSIX", posix ? e.code().value() : EINVAL, path + ": " + e.code().message());
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    const int error = errno;
    ::close(fd_);
    throw posixError(error, path);
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
}

OpenedFile::~OpenedFile() { ::close(fd_); }

void OpenedFile::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  readExactly(fd_, offset, out, path_);
}

FileBytes::FileBytes(const std::string& path) {
  const OpenedFile file(path);
  fileSize_ = file.size();
  holdThrough(file, fileSize_);
}

FileBytes::FileBytes(const std::string& path, const DeclaredBytes& declared) {
  const OpenedFile file(path);
  fileSize_ = file.size();
  // The header window held may reach past a short declared content; only the part is shown.
  size_ = static_cast<std::size_t>(declaredLength(fileSize_, declared, [&](std::uint64_t count) {
    holdThrough(file, count);
    return bytes();
  }));
}

void FileBytes::holdThrough(const OpenedFile& file, std::uint64_t count) {
  if (count <= size_) return;
  const auto length = static_cast<std::size_t>(count);
  // Memory of its own rather than the heap's, so large pages can back it: a scene of hundreds of
  // megabytes then costs a few hundred page faults instead of one for every 4 KiB.
  void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw posixError(errno, file.path());
  std::unique_ptr<std::uint8_t, Unmap> grown(static_cast<std::uint8_t*>(memory), Unmap{length});
  ::madvise(memory, length, MADV_HUGEPAGE);  // a hint: without it the read is the same, only slower
  if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
  file.read(size_, {grown.get() + size_, length - size_});
  data_ = std::move(grown);
  size_ = length;
}

void FileBytes::Unmap::operator()(std::uint8_t* data) const { ::munmap(data, size); }

std::span<const std::uint8_t> declaredPart(std::span<const std::uint8_t> whole, const DeclaredBytes& declared) {
  const auto prefix = [&](std::uint64_t count) { return whole.first(static_cast<std::size_t>(count)); };
  return prefix(declaredLength(whole.size(), declared, prefix));
}

}  // namespace nimbrel
