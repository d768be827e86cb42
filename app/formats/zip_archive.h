// A minimal read-only zip reader for SOG archives, held whole in memory or read from a file: the
// central directory is read once, then single entries are extracted, stored or raw-deflated. No
// writer, no zip64, no encryption, no multi-disk archives. Every failure is a SOGError.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/formats/file_bytes.h"
#include "app/formats/format_errors.h"

namespace nimbrel {

// One central-directory entry. Sizes and offsets are the unsigned 32-bit fields widened.
struct ZipEntry {
  std::uint16_t method = 0;
  std::int64_t compressedSize = 0;
  std::int64_t uncompressedSize = 0;
  std::int64_t localHeaderOffset = 0;
  std::string name;
  // The CRC-32 of the uncompressed bytes, checked on extraction so damaged data never reaches
  // a decoder.
  std::uint32_t crc32 = 0;
};

class SimpleZipArchive {
 public:
  // Reads the central directory. `data` is not copied: it must outlive the archive.
  explicit SimpleZipArchive(std::span<const std::uint8_t> data);
  // The same archive read from a file: the end record's search window and the central directory,
  // and each entry's bytes only when it is read, so memory follows what the directory lists and
  // not the file (bytes between the entries are never read). `file` must outlive the archive. A
  // file cut short while it is read throws as OpenedFile::read; the rest is as from memory.
  explicit SimpleZipArchive(const OpenedFile& file);

  // The uncompressed bytes of the entry with exactly this name. Its length must equal the
  // declared size and its CRC-32 the declared CRC; every refusal names the entry and what is wrong
  // ("zip entry 'NAME' does not inflate to the 4.88 KiB it declares", "... is damaged: its bytes
  // do not match its CRC-32", "... is cut short: ..."). An entry whose directory declares more
  // than `maxBytes` is refused before any of it is read, "zip entry 'NAME' too large: 16 MiB, at
  // most 4 MiB": inflating never makes more than the declared size, so what the caller can use
  // bounds the memory, not the archive.
  std::vector<std::uint8_t> readEntry(const std::string& name,
                                      std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max()) const;
  // The first min(`count`, declared size) uncompressed bytes of the entry, only as much of it read
  // and inflated as they take: a file's header, to size what the whole may be. Unchecked against
  // the CRC, which covers the whole; a stream that ends first gives what it made.
  std::vector<std::uint8_t> readEntryHead(const std::string& name, std::size_t count) const;
  // Of an entry stored without compression, up to `count` of its bytes from `offset`, read there
  // alone (fewer where its stored bytes end); none for a compressed entry, which only inflating
  // from its start reaches.
  std::optional<std::vector<std::uint8_t>> readStoredBytes(const std::string& name, std::uint64_t offset,
                                                           std::size_t count) const;

  // Later central headers with the same name replace earlier ones.
  std::unordered_map<std::string, ZipEntry> entriesByName;
  // Told each entry's name as readEntry begins to copy or inflate it whole: an entry costs its
  // size each time, so a reader's tests count what it reads.
  std::function<void(const std::string& name)> entryRead;

 private:
  void readCentralDirectory();
  // The entry of this name and where its data start, after its local header.
  std::pair<const ZipEntry*, std::uint64_t> locateData(const std::string& name) const;
  // `count` bytes at `offset` (the caller has checked that they lie inside the archive): a view of
  // the caller's bytes, or read from the file into `scratch`.
  std::span<const std::uint8_t> bytesAt(std::uint64_t offset, std::uint64_t count,
                                        std::vector<std::uint8_t>& scratch) const;

  std::span<const std::uint8_t> memory_;
  const OpenedFile* file_ = nullptr;
  std::uint64_t size_ = 0;
};

// Raw-deflate decompression (no zlib or gzip header) of one entry's bytes into exactly
// `expectedSize` bytes: output beyond that size is never produced, and a stream that ends short
// of it or goes on past it is refused ("zip entry does not inflate to the N bytes it declares").
// Bytes after the stream's end are ignored. Memory reserved up front is at most the largest size
// deflate can reach from the compressed length, so a lying size cannot make a small entry reserve
// gigabytes.
std::vector<std::uint8_t> inflateZipEntry(std::span<const std::uint8_t> compressed,
                                          std::int64_t expectedSize);

// The export's name for the same reader.
using RADSimpleZipArchive = SimpleZipArchive;

}  // namespace nimbrel
