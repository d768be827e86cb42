// A minimal read-only zip reader for SOG archives, held whole in memory or read from a file: the
// central directory is read once, then single entries are extracted, stored or raw-deflated. No
// writer, no zip64, no encryption, no multi-disk archives. Every failure is a SOGError.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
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
  // Reads the central directory. `data` is not copied: it must outlive the archive. Bytes that are
  // no archive are refused saying so: "NAME is empty", "NAME is cut short: the directory at its end
  // is missing" (bytes that start as an archive), "NAME is not a zip archive, which a SOG file is"
  // (NAME the file's name, "the file" for bytes in memory).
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

  // Later central headers with the same name replace earlier ones.
  std::unordered_map<std::string, ZipEntry> entriesByName;
  // Told each entry's name as readEntry begins to copy or inflate it whole: an entry costs its
  // size each time, so a reader's tests count what it reads.
  std::function<void(const std::string& name)> entryRead;

 private:
  friend class ZipEntryStream;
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
  std::string fileName_;  // of the file read, for the refusals that say what it is
};

// One entry's uncompressed bytes as a reader of its head takes them: a stored entry's read where
// asked, a compressed one's inflated on from where the last read ended, so each of its bytes is
// read and inflated once however often the reader asks for more. Unchecked against the CRC-32,
// which covers the whole entry; a stream that ends or breaks first gives what it made (a damaged
// stream throws as readEntry names it). The archive must outlive the stream.
class ZipEntryStream {
 public:
  ZipEntryStream(const SimpleZipArchive& archive, const std::string& name);
  ~ZipEntryStream();
  ZipEntryStream(const ZipEntryStream&) = delete;
  ZipEntryStream& operator=(const ZipEntryStream&) = delete;

  bool stored() const { return stored_; }
  // Of a stored entry, up to out.size() of its bytes from `offset`, read there alone; fewer where
  // its stored bytes end.
  std::size_t readStored(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Of a compressed entry, its next up to out.size() uncompressed bytes; fewer where its stream
  // ends, none after.
  std::size_t inflateNext(std::span<std::uint8_t> out);

 private:
  const SimpleZipArchive& archive_;
  std::string name_;
  std::uint64_t start_ = 0;        // where its stored bytes start in the archive
  std::uint64_t storedBytes_ = 0;  // how many there are
  bool stored_ = false;
  // The compressed road: the stream, the compressed bytes taken so far and the piece being read.
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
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
