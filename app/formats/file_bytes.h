// Scene files read into memory with ordinary reads. A mapping would spare the copy, but a mapped
// file that another program cuts short while it is read ends the whole app with a bus error; a
// read ends with an error that names the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/head-read/head_answer.h"
#include "platform/head-read/head_source.h"

namespace nimbrel {

// Fills `out` with the bytes at `offset` of the open file `fd`, resuming after short reads. A file
// that ends first (cut short since its size was taken) throws PlatformError "POSIX" EIO,
// "path: the file was cut short while it was read (N of M bytes)", N and M counted from the
// file's start; a failed read its errno with "path: reason".
void readExactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out, const std::string& path);

// A regular file open for reading, with its size at the open, read a range at a time (a zip's
// directory, then its entries).
class OpenedFile {
 public:
  // Throws PlatformError of domain "POSIX" with the errno and "path: reason" when it cannot be
  // opened or is not a regular file.
  explicit OpenedFile(const std::string& path);
  ~OpenedFile();
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  // The bytes at `offset`, as readExactly reads them.
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The file's bytes where a head reader asks, a read that ends early thrown as by read().
  headread::FileHeadSource headSource() const;

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// What a file's head declares of the leading bytes its readers look at: that many (found; beyond
// the file when it declares more than the file holds), or a refusal of a head no reader takes, which
// its readers refuse from the bytes the head read held.
using DeclaredAnswer = headread::HeadAnswer<std::uint64_t>;

// How many leading bytes of a file its readers look at. Either a head reader, answering from the
// file's bytes as it reads them (PLY, RAD), or, for a header of fixed layout, a count told from the
// file's first bytes `head` (none at the first call): a count beyond head.size() while the header
// itself reaches further (a table after a fixed header) is read and counted again, unless the file
// ends first; a header that no reader takes counts the bytes it lies in, the same however long the
// head: they refuse it from the header alone. Sums that overflow answer the largest value.
class DeclaredBytes {
 public:
  using HeadReader = std::function<DeclaredAnswer(headread::HeadSource& file)>;
  using HeaderCount = std::function<std::uint64_t(std::span<const std::uint8_t> head)>;

  template <class Reader>
    requires std::is_invocable_r_v<DeclaredAnswer, Reader&, headread::HeadSource&>
  DeclaredBytes(Reader reader) : reader_(std::move(reader)) {}  // NOLINT: every head reader is one
  template <class Count>
    requires(!std::is_invocable_v<Count&, headread::HeadSource&> &&
             std::is_invocable_r_v<std::uint64_t, Count&, std::span<const std::uint8_t>>)
  DeclaredBytes(Count count) : reader_(counted(HeaderCount(std::move(count)))) {}  // NOLINT: so is every count

  DeclaredAnswer operator()(headread::HeadSource& file) const { return reader_(file); }

 private:
  static HeadReader counted(HeaderCount count);
  HeadReader reader_;
};

class FileBytes {
 public:
  // Reads the file at `path` whole, as large as it was at the open. Throws PlatformError of
  // domain "POSIX" with the errno and "path: reason" when it cannot be opened, is not a regular
  // file, or cannot be read, and as readExactly when it ends early. An empty file gives empty
  // bytes.
  explicit FileBytes(const std::string& path);

  // Reads the header first, as its reader asks, then only what it declares, so memory follows the
  // declared content and not the file: a header declaring one splat in front of gigabytes costs its
  // bytes. One byte
  // past the declared end is read too, so a reader that refuses a file longer than its header says
  // still sees it longer. Of a file that ends before the declared end only the header read so far
  // is held, for its reader to refuse as cut short at once (it is then smaller than declared);
  // nothing beyond it is read; of a head refused, what its reader read. Throws as the whole read.
  FileBytes(const std::string& path, const DeclaredBytes& declared);
  // The same of a file already open.
  FileBytes(const OpenedFile& file, const DeclaredBytes& declared);
  // None of the open `file` yet: the holds below read what is asked for.
  explicit FileBytes(const OpenedFile& file) : fileSize_(file.size()) {}

  // Holds on through what `declared` asks for of `file` (the one these bytes were read from), as
  // the constructor does, and shows that part; bytes held already are not read again. So a head
  // read to weigh or route a file is handed on to the reader of its content, not read twice.
  void holdDeclared(const OpenedFile& file, const DeclaredBytes& declared);
  // Holds the whole of `file`, as large as it was at the open (bytes held already are not read
  // again), and shows it.
  void holdWhole(const OpenedFile& file);
  // Holds every byte `read` reads of `file` through the source it is handed, and shows all that
  // is held: for a head reader whose answer is not a length (an SPZ's inflated header).
  void holdWhatIsRead(const OpenedFile& file, const std::function<void(headread::HeadSource&)>& read);

  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  // The file's size at the open, however much of it was read.
  std::uint64_t fileSize() const { return fileSize_; }

 private:
  struct Unmap {
    std::size_t size;
    void operator()(std::uint8_t* data) const;
  };
  // Every byte read so far, which may reach past those shown.
  std::span<const std::uint8_t> held() const { return {data_.get(), data_.get_deleter().size}; }
  // The first `count` bytes held, reading from `file` those not yet held.
  void holdThrough(const OpenedFile& file, std::uint64_t count);

  std::unique_ptr<std::uint8_t, Unmap> data_{nullptr, Unmap{0}};
  std::size_t size_ = 0;
  std::uint64_t fileSize_ = 0;
};

// The part of `whole` that FileBytes(path, declared) holds of a file with these bytes, for tests
// and fuzz targets that hold a reader to reading the same from it as from the whole file.
std::span<const std::uint8_t> declaredPart(std::span<const std::uint8_t> whole, const DeclaredBytes& declared);

}  // namespace nimbrel
