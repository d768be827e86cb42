// The bytes of one file as the reader of its head asks for them, at any offset: a header far into
// the file (a JPEG's frame after megabytes of metadata, a PNG's transparency chunk, a zip entry's
// header) costs the bytes asked for, never a contiguous prefix up to it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

namespace headread {

// A source may hold only the file's first bytes (an entry inflated as far as asked, a head read
// before a decode's reservation): a reader then answers that it needs more rather than answer from
// the prefix what the whole file would contradict.
class HeadSource {
 public:
  virtual ~HeadSource() = default;
  // The whole file's size; the reader finds the file's end there.
  virtual std::uint64_t fileBytes() const = 0;
  // The bytes from `offset` (below fileBytes()) into `out`; how many it gave. Fewer than asked where
  // the bytes it holds end: a prefix's end, or a file that cannot be read or was cut short after
  // its size was taken.
  virtual std::size_t read(std::uint64_t offset, std::span<char> out) = 0;
  // How many of the file's first bytes it holds: fileBytes() unless it holds a prefix, when a read
  // past them asks for more.
  virtual std::uint64_t heldBytes() const = 0;
};

// Bytes in memory: the whole file, or its first bytes and the size of the whole.
class MemoryHeadSource final : public HeadSource {
 public:
  explicit MemoryHeadSource(std::string_view bytes) : bytes_(bytes), fileBytes_(bytes.size()) {}
  MemoryHeadSource(std::string_view head, std::uint64_t fileBytes) : bytes_(head), fileBytes_(fileBytes) {}
  std::uint64_t fileBytes() const override { return fileBytes_; }
  std::size_t read(std::uint64_t offset, std::span<char> out) override;
  std::uint64_t heldBytes() const override { return std::min<std::uint64_t>(bytes_.size(), fileBytes_); }

 private:
  std::string_view bytes_;
  std::uint64_t fileBytes_;
};

// What a read of an open file gave: `count` bytes, and where that is fewer than asked, the errno of
// the read that failed (`error`), 0 where the file ended first.
struct FileRead {
  std::size_t count = 0;
  int error = 0;
};

// The bytes at `offset` of the open file `fd` into `out`, by pread, resumed after short and
// interrupted reads until `out` is full, the file ends or a read fails. The one loop every reader
// of a file at an offset reads through.
FileRead readFileAt(int fd, std::uint64_t offset, std::span<char> out);

// An open regular file of `fileBytes` bytes (as fstat gave them at the open), read where asked by
// pread: the one file-backed source of both programs. Its bytes end at `fileBytes`, however the file
// has grown since. The descriptor stays the caller's, and so do the words for a read that ends
// early: `shortRead` is told of a read that gave fewer bytes than it asked within `fileBytes` (a
// file cut short since its size was taken, or a read that failed) and throws the error its owner
// names the file in; without it, or when it returns, the read gives those fewer bytes and a head
// reader says the file was cut short.
class FileHeadSource final : public HeadSource {
 public:
  // The read that ended early: `asked` bytes from `offset`, of which it gave `read.count`.
  using ShortRead = std::function<void(std::uint64_t offset, std::size_t asked, FileRead read)>;

  FileHeadSource(int fd, std::uint64_t fileBytes, ShortRead shortRead = {})
      : fd_(fd), fileBytes_(fileBytes), shortRead_(std::move(shortRead)) {}
  std::uint64_t fileBytes() const override { return fileBytes_; }
  std::size_t read(std::uint64_t offset, std::span<char> out) override;
  std::uint64_t heldBytes() const override { return fileBytes_; }

 private:
  int fd_;
  std::uint64_t fileBytes_;
  ShortRead shortRead_;
};

}  // namespace headread
