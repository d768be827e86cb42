/*
 * Serves byte ranges of a file from memory or from an open descriptor. Both sources clip a request
 * at their end and return the count delivered.
 */
#include "platform/head-read/head_source.h"

#include <unistd.h>

#include <cerrno>

namespace headread {

std::size_t MemoryHeadSource::read(std::uint64_t offset, std::span<char> out) {
  // Keeps the unsigned subtraction below from wrapping.
  if (offset >= bytes_.size()) return 0;
  const std::size_t count = std::min<std::size_t>(out.size(), bytes_.size() - static_cast<std::size_t>(offset));
  std::copy_n(bytes_.data() + offset, count, out.data());
  return count;
}

FileRead readFileAt(int fd, std::uint64_t offset, std::span<char> out) {
  // The most one read asks for: the kernel moves at most about 2 GiB per call anyway.
  constexpr std::size_t kReadBlock = std::size_t{1} << 30;
  FileRead read;
  while (read.count < out.size()) {
    const ssize_t got = ::pread(fd, out.data() + read.count, std::min(out.size() - read.count, kReadBlock),
                                static_cast<off_t>(offset + read.count));
    // A signal interrupted the call before any bytes moved, so the same range is asked for again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) read.error = errno;
    // Zero means the end of the file and leaves error at 0; bytes from earlier rounds still count
    // either way.
    if (got <= 0) break;
    read.count += static_cast<std::size_t>(got);
  }
  return read;
}

std::size_t FileHeadSource::read(std::uint64_t offset, std::span<char> out) {
  if (offset >= fileBytes_) return 0;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), fileBytes_ - offset));
  const std::span<char> asked = out.first(count);
  const FileRead read = readFileAt(fd_, offset, asked);
  // Compares with the clipped request: 200 bytes asked at offset 900 of a 1000-byte file become
  // 100, and getting those is not a short read.
  if (read.count < asked.size() && shortRead_) shortRead_(offset, asked.size(), read);
  return read.count;
}

}  // namespace headread
