/*
 * Reads regular files in bounded stretches, asking the caller's stop before each one. A range
 * reader and a stream buffer each own a descriptor and share the same pread helper. The range
 * reader throws on a stop, an error or an early end, and the whole-file read is one range over the
 * size taken at the open. The stream buffer reports all three as the end of the data, and keeps a
 * flag that tells a stop apart. File positions are tracked here and passed to each pread, so the
 * descriptor's own offset plays no part.
 */
#include "app/base/file_reads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "app/base/file_system.h"

namespace nimbrel::base {

namespace fs = std::filesystem;

namespace {

std::uint64_t sizeAtOpen(int fd, const fs::path& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  return static_cast<std::uint64_t>(status.st_size);
}

// One pread of at most `count` bytes, resumed after an interruption; 0 at the end of the file.
std::size_t readAt(int fd, char* out, std::size_t count, std::uint64_t offset, const fs::path* path) {
  for (;;) {
    const ssize_t got = ::pread(fd, out, count, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    // With a path an error is thrown; without one it comes back as 0, just like the end of the
    // file, which is what the stream buffer asks for.
    if (path) throw std::system_error(errno, std::generic_category(), path->string());
    return 0;
  }
}

}  // namespace

FileReadStopped::FileReadStopped(const fs::path& path)
    : std::runtime_error(path.string() + ": the read was stopped") {}

// A stretch of 0 is raised to 1: with 0, pread would be asked for nothing and its 0 would be taken
// for the end of the file.
RegularFileReader::RegularFileReader(const fs::path& path, ReadStopRequested stopRequested,
                                     std::size_t stretchBytes)
    : path_(path),
      fd_(openRegularFileForReading(path)),
      stopRequested_(std::move(stopRequested)),
      stretchBytes_(std::max<std::size_t>(stretchBytes, 1)) {
  // The destructor does not run for an object whose constructor throws, so the descriptor is
  // closed here.
  try {
    size_ = sizeAtOpen(fd_, path);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

RegularFileReader::~RegularFileReader() { ::close(fd_); }

// 777 bytes at offset 1000 in stretches of 100 take eight rounds, seven of 100 and one of 77. A
// short pread just means another round from where it ended. An empty range returns without asking
// the stop.
void RegularFileReader::read(std::uint64_t offset, std::span<char> into) const {
  for (std::size_t done = 0; done < into.size();) {
    if (stopRequested_ && stopRequested_()) throw FileReadStopped(path_);
    const std::size_t wanted = std::min(stretchBytes_, into.size() - done);
    const std::size_t got = readAt(fd_, into.data() + done, wanted, offset + done, &path_);
    if (got == 0) {
      throw std::runtime_error(path_.string() + ": the file was cut short while it was read (" +
                               std::to_string(offset + done) + " of " + std::to_string(size_) + " bytes)");
    }
    done += got;
  }
}

std::vector<std::uint8_t> readRegularFile(const fs::path& path, const WholeFileReadOptions& options) {
  const RegularFileReader file(path, options.stopRequested, options.stretchBytes);
  // Checked before the allocation, so a file over the limit costs no memory. A file of exactly the
  // maximum passes.
  if (file.size() > options.maximumBytes) throw std::system_error(EFBIG, std::generic_category(), path.string());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size()));
  file.read(0, std::span(reinterpret_cast<char*>(bytes.data()), bytes.size()));
  return bytes;
}

RegularFileBuffer::RegularFileBuffer(const fs::path& path, ReadStopRequested stopRequested,
                                     std::size_t stretchBytes)
    : fd_(openRegularFileForReading(path)), stopRequested_(std::move(stopRequested)) {
  try {
    size_ = sizeAtOpen(fd_, path);
  } catch (...) {
    ::close(fd_);
    throw;
  }
  buffer_.resize(std::max<std::size_t>(stretchBytes, 1));
  dropBufferAt(0);
}

RegularFileBuffer::~RegularFileBuffer() { ::close(fd_); }

// The stop is remembered: once it has said true it is not asked again, and later reads return 0
// even if it would now say false.
std::size_t RegularFileBuffer::readStretch(char* out, std::size_t count, std::uint64_t offset) {
  if (stopped_ || (stopRequested_ && stopRequested_())) {
    stopped_ = true;
    return 0;
  }
  return readAt(fd_, out, std::min(count, buffer_.size()), offset, nullptr);
}

std::uint64_t RegularFileBuffer::position() const {
  return bufferOffset_ + static_cast<std::uint64_t>(gptr() - eback());
}

// Leaves the get area empty with its start at `offset`, so position() reports that offset and the
// next read fetches from there.
void RegularFileBuffer::dropBufferAt(std::uint64_t offset) {
  bufferOffset_ = offset;
  setg(buffer_.data(), buffer_.data(), buffer_.data());
}

RegularFileBuffer::int_type RegularFileBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Taken before the get area is reset, because position() depends on it. With the buffer used up
  // this is the offset just past its last byte.
  const std::uint64_t at = position();
  const std::size_t got = readStretch(buffer_.data(), buffer_.size(), at);
  bufferOffset_ = at;
  setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
  return got == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

// Starting at offset 1000 with an empty buffer of 100, a request for 777 bytes makes seven direct
// reads up to 1700, then underflow fills the buffer from there and 77 bytes are copied out of it.
std::streamsize RegularFileBuffer::xsgetn(char_type* out, std::streamsize count) {
  std::streamsize done = 0;
  while (done < count) {
    const std::streamsize buffered = egptr() - gptr();
    if (buffered > 0) {
      const std::streamsize taken = std::min(buffered, count - done);
      std::memcpy(out + done, gptr(), static_cast<std::size_t>(taken));
      gbump(static_cast<int>(taken));
      done += taken;
      continue;
    }
    // A long read goes straight to its destination, a stretch at a time.
    const auto left = static_cast<std::size_t>(count - done);
    if (left >= buffer_.size()) {
      const std::uint64_t at = position();
      const std::size_t got = readStretch(out + done, left, at);
      if (got == 0) break;
      // These bytes bypassed the buffer, so its offset is moved past them to keep position()
      // right.
      dropBufferAt(at + got);
      done += static_cast<std::streamsize>(got);
      continue;
    }
    if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
  }
  return done;
}

// tellg arrives here as an offset of 0 from the current position; that lies within the buffer, so
// asking for the position drops nothing.
RegularFileBuffer::pos_type RegularFileBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                       std::ios_base::openmode mode) {
  const off_type base = direction == std::ios_base::beg   ? 0
                        : direction == std::ios_base::cur ? static_cast<off_type>(position())
                                                          : static_cast<off_type>(size_);
  return seekpos(pos_type(base + offset), mode);
}

// A negative target fails with -1. One past the end is accepted, and the next read there finds no
// bytes.
RegularFileBuffer::pos_type RegularFileBuffer::seekpos(pos_type position, std::ios_base::openmode) {
  const auto at = off_type(position);
  if (at < 0) return pos_type(off_type(-1));
  const auto target = static_cast<std::uint64_t>(at);
  // Within the bytes at hand the buffer stays.
  if (target >= bufferOffset_ && target <= bufferOffset_ + static_cast<std::uint64_t>(egptr() - eback())) {
    // The end of the buffer counts as inside: with 100 bytes from offset 900, a seek to 1000 keeps
    // them and the next underflow reads on from 1000.
    setg(eback(), eback() + (target - bufferOffset_), egptr());
  } else {
    dropBufferAt(target);
  }
  return position;
}

RegularFileStream::RegularFileStream(const fs::path& path, ReadStopRequested stopRequested,
                                     std::size_t stretchBytes)
    : std::istream(nullptr), buffer_(path, std::move(stopRequested), stretchBytes) {
  // The istream base is built before buffer_ exists, so it starts with a null buffer and badbit
  // set; installing the real buffer here also clears that state.
  rdbuf(&buffer_);
}

}  // namespace nimbrel::base
