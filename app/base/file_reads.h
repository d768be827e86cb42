// Reading a user's file so that neither what it is nor how long it takes can hold its reader: the
// file is opened through openRegularFileForReading (a FIFO, a device or a folder is refused at
// once, by its path, and never waited on), and read in stretches with the reader's stop asked
// before each, so a cancel ends a read of a large file or a slow disk within one stretch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <limits>
#include <span>
#include <stdexcept>
#include <streambuf>
#include <vector>

namespace nimbrel::base {

// Asked before each stretch; true ends the read.
using ReadStopRequested = std::function<bool()>;

// The error of a whole-file read that its stop ended.
class FileReadStopped : public std::runtime_error {
 public:
  explicit FileReadStopped(const std::filesystem::path& path);
};

struct WholeFileReadOptions {
  // A file larger than this at its open is refused (EFBIG) before anything is read.
  std::uint64_t maximumBytes = std::numeric_limits<std::uint64_t>::max();
  // 4 MiB: a stretch is a few milliseconds on a local disk.
  std::size_t stretchBytes = std::size_t{4} << 20;
  ReadStopRequested stopRequested{};
};

// A regular file open for reading (through openRegularFileForReading), as large as it was at its
// open, read a range at a time in stretches with the stop asked before each: for a reader that
// reads the file's head before it knows what the whole will cost. Throws from its constructor as
// openRegularFileForReading does (and the fstat's errno with the path).
class RegularFileReader {
 public:
  explicit RegularFileReader(const std::filesystem::path& path, ReadStopRequested stopRequested = {},
                             std::size_t stretchBytes = std::size_t{4} << 20);
  ~RegularFileReader();
  RegularFileReader(const RegularFileReader&) = delete;
  RegularFileReader& operator=(const RegularFileReader&) = delete;

  std::uint64_t size() const { return size_; }
  // Fills `into` from `offset`. Throws std::system_error with the path (the read's errno),
  // std::runtime_error naming the path when the file ends before `into` is full, FileReadStopped.
  void read(std::uint64_t offset, std::span<char> into) const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  ReadStopRequested stopRequested_;
  std::size_t stretchBytes_ = 1;
};

// The regular file at `path` whole, as large as it was at its open. Throws std::system_error with
// the path (as openRegularFileForReading does; EFBIG over the maximum; the read's errno),
// std::runtime_error naming the path when the file ends before that size, FileReadStopped.
std::vector<std::uint8_t> readRegularFile(const std::filesystem::path& path,
                                          const WholeFileReadOptions& options = {});

// The stream buffer of RegularFileStream: seekable, read in stretches with the stop asked before
// each. Once stopped it reads as at the end of the file.
class RegularFileBuffer : public std::streambuf {
 public:
  RegularFileBuffer(const std::filesystem::path& path, ReadStopRequested stopRequested,
                    std::size_t stretchBytes);
  ~RegularFileBuffer() override;
  RegularFileBuffer(const RegularFileBuffer&) = delete;
  RegularFileBuffer& operator=(const RegularFileBuffer&) = delete;

  bool stopped() const { return stopped_; }

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char_type* out, std::streamsize count) override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode) override;

 private:
  // Reads up to `count` bytes at `offset` into `out` unless the stop says otherwise; 0 at the end.
  std::size_t readStretch(char* out, std::size_t count, std::uint64_t offset);
  std::uint64_t position() const;
  void dropBufferAt(std::uint64_t offset);

  int fd_ = -1;
  std::uint64_t size_ = 0;  // at the open; a seek from the end counts from there
  std::uint64_t bufferOffset_ = 0;  // the file offset of the buffer's first byte
  std::vector<char> buffer_;
  ReadStopRequested stopRequested_;
  bool stopped_ = false;
};

// A seekable input stream over a regular file, for readers that take a stream (the image header
// readers). Throws from its constructor as openRegularFileForReading does. A caller that has a
// stop asks it after the read to tell a stopped read from a short file.
class RegularFileStream : public std::istream {
 public:
  // 64 KiB: a header reader seeks from segment to segment and reads little of each.
  explicit RegularFileStream(const std::filesystem::path& path, ReadStopRequested stopRequested = {},
                             std::size_t stretchBytes = std::size_t{64} << 10);

  bool stopped() const { return buffer_.stopped(); }

 private:
  RegularFileBuffer buffer_;
};

}  // namespace nimbrel::base
