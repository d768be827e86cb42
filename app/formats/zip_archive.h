// A minimal read-only zip reader for SOG archives held whole in memory: the central directory is
// read once, then single entries are extracted, stored or raw-deflated. No writer, no zip64, no
// encryption, no multi-disk archives. Every failure is a SOGError.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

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

  // The uncompressed bytes of the entry with exactly this name. Its length must equal the
  // declared size and its CRC-32 the declared CRC ("zip entry size mismatch", "zip entry CRC
  // mismatch"; a stored entry of the wrong length is a "stored entry size mismatch").
  std::vector<std::uint8_t> readEntry(const std::string& name) const;

  std::span<const std::uint8_t> data;
  // Later central headers with the same name replace earlier ones.
  std::unordered_map<std::string, ZipEntry> entriesByName;
};

// Raw-deflate decompression (no zlib or gzip header) of one entry's bytes into exactly
// `expectedSize` bytes: output beyond that size is never produced, and a stream that ends short
// of it or goes on past it is a "zip entry size mismatch". Bytes after the stream's end are
// ignored. Memory reserved up front is at most the largest size deflate can reach from the
// compressed length, so a lying size cannot make a small entry reserve gigabytes.
std::vector<std::uint8_t> inflateZipEntry(std::span<const std::uint8_t> compressed,
                                          std::int64_t expectedSize);

// The export's name for the same reader.
using RADSimpleZipArchive = SimpleZipArchive;

}  // namespace nimbrel
