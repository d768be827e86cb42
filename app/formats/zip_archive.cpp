#include "app/formats/zip_archive.h"

#include <zlib.h>

#include <algorithm>

#include "app/base/utf8.h"
#include "app/splat/byte_cursor.h"

namespace nimbrel {

namespace {

constexpr std::uint32_t kEndOfDirectorySignature = 0x06054b50u;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50u;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50u;
constexpr std::int64_t kEndOfDirectorySize = 22;
constexpr std::int64_t kCentralHeaderSize = 46;
constexpr std::int64_t kLocalHeaderSize = 30;
// The record may be followed by a comment of up to 65,535 bytes.
constexpr std::int64_t kEndOfDirectorySearchSpan = 66000;
constexpr std::size_t kInflateStep = 65536;
// Deflate cannot expand better than about 1032 to 1, so more room than that is never needed.
constexpr std::uint64_t kDeflateMaxRatio = 1032;

SOGError invalid(const std::string& text) { return SOGError::invalidFormat(text); }

// Whether `count` bytes start at `offset` inside an archive of `size` bytes.
bool fits(std::uint64_t size, std::uint64_t offset, std::uint64_t count) {
  return offset <= size && size - offset >= count;
}

}  // namespace

SimpleZipArchive::SimpleZipArchive(std::span<const std::uint8_t> bytes) : memory_(bytes), size_(bytes.size()) {
  readCentralDirectory();
}

SimpleZipArchive::SimpleZipArchive(const OpenedFile& file) : file_(&file), size_(file.size()) {
  readCentralDirectory();
}

std::span<const std::uint8_t> SimpleZipArchive::bytesAt(std::uint64_t offset, std::uint64_t count,
                                                        std::vector<std::uint8_t>& scratch) const {
  if (file_ == nullptr) return memory_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
  scratch.resize(static_cast<std::size_t>(count));
  file_->read(offset, scratch);
  return scratch;
}

void SimpleZipArchive::readCentralDirectory() {
  const auto n = static_cast<std::int64_t>(size_);
  if (n < kEndOfDirectorySize) throw invalid("zip too small");

  // Nearest the end first. A signature too close to the end to hold the record's fields is
  // passed over: it can only be comment bytes.
  const std::int64_t windowStart = std::max<std::int64_t>(0, n - kEndOfDirectorySearchSpan);
  std::vector<std::uint8_t> scratch;
  const auto window =
      bytesAt(static_cast<std::uint64_t>(windowStart), static_cast<std::uint64_t>(n - windowStart), scratch);
  const std::uint8_t* record = nullptr;
  for (std::int64_t p = n - kEndOfDirectorySize; p >= windowStart; --p) {
    // p <= n - 22: the record's fields lie inside the window.
    if (splat::loadU32LE(window.data() + (p - windowStart)) == kEndOfDirectorySignature) {
      record = window.data() + (p - windowStart);
      break;
    }
  }
  if (record == nullptr) throw invalid("EOCD not found");
  const std::uint16_t total = splat::loadU16LE(record + 10);
  const std::uint64_t directorySize = splat::loadU32LE(record + 12);
  const std::uint64_t directoryOffset = splat::loadU32LE(record + 16);
  if (size_ < directoryOffset + directorySize) throw invalid("central directory truncated");

  std::uint64_t at = directoryOffset;
  for (unsigned i = 0; i < total; ++i) {
    if (!fits(size_, at, kCentralHeaderSize)) throw invalid("truncated central header");
    const auto header = bytesAt(at, kCentralHeaderSize, scratch);
    if (splat::loadU32LE(header.data()) != kCentralHeaderSignature) {
      throw invalid("bad central header signature");
    }
    ZipEntry entry;
    entry.method = splat::loadU16LE(header.data() + 10);
    entry.crc32 = splat::loadU32LE(header.data() + 16);
    entry.compressedSize = splat::loadU32LE(header.data() + 20);
    entry.uncompressedSize = splat::loadU32LE(header.data() + 24);
    const std::uint64_t nameLength = splat::loadU16LE(header.data() + 28);
    const std::uint64_t extraLength = splat::loadU16LE(header.data() + 30);
    const std::uint64_t commentLength = splat::loadU16LE(header.data() + 32);
    entry.localHeaderOffset = splat::loadU32LE(header.data() + 42);
    at += kCentralHeaderSize;
    if (!fits(size_, at, nameLength)) throw invalid("truncated file name");
    const auto nameBytes = bytesAt(at, nameLength, scratch);
    if (nameBytes.empty() || !base::isValidUtf8(nameBytes)) throw invalid("invalid utf8 file name");
    entry.name.assign(nameBytes.begin(), nameBytes.end());
    std::string key = entry.name;
    entriesByName.insert_or_assign(std::move(key), std::move(entry));
    // The next header may lie past the end: only a header read there fails.
    const std::uint64_t next = at + nameLength + extraLength + commentLength;
    if (next > size_ && i + 1 < total) throw invalid("truncated central header");
    at = next;
  }
}

std::vector<std::uint8_t> SimpleZipArchive::readEntry(const std::string& name) const {
  const auto found = entriesByName.find(name);
  if (found == entriesByName.end()) throw invalid("missing zip entry '" + name + "'");
  const ZipEntry& entry = found->second;
  const auto headerOffset = static_cast<std::uint64_t>(entry.localHeaderOffset);
  if (!fits(size_, headerOffset, kLocalHeaderSize)) throw invalid("truncated local header");
  std::vector<std::uint8_t> scratch;
  const auto header = bytesAt(headerOffset, kLocalHeaderSize, scratch);
  if (splat::loadU32LE(header.data()) != kLocalHeaderSignature) {
    throw invalid("bad local header signature");
  }
  // The local lengths decide where the data start; they may differ from the central ones.
  const std::uint64_t start = headerOffset + kLocalHeaderSize + std::uint64_t{splat::loadU16LE(header.data() + 26)} +
                              splat::loadU16LE(header.data() + 28);
  const auto storedSize = static_cast<std::uint64_t>(entry.compressedSize);
  if (!fits(size_, start, storedSize)) throw invalid("truncated entry payload");

  std::vector<std::uint8_t> bytes;
  switch (entry.method) {
    case 0: {
      if (entry.compressedSize != entry.uncompressedSize) {
        throw invalid("stored entry size mismatch");
      }
      if (file_ != nullptr) {
        bytes.resize(static_cast<std::size_t>(storedSize));
        file_->read(start, bytes);
      } else {
        const auto stored = bytesAt(start, storedSize, scratch);
        bytes.assign(stored.begin(), stored.end());
      }
      break;
    }
    case 8:
      bytes = inflateZipEntry(bytesAt(start, storedSize, scratch), entry.uncompressedSize);
      break;
    default:
      throw SOGError::unsupported("zip compression method " + std::to_string(entry.method));
  }
  const auto crc = ::crc32_z(::crc32_z(0, nullptr, 0), bytes.data(), bytes.size());
  if (crc != entry.crc32) throw invalid("zip entry CRC mismatch");
  return bytes;
}

std::vector<std::uint8_t> inflateZipEntry(std::span<const std::uint8_t> compressed,
                                          std::int64_t expectedSize) {
  const std::uint64_t expected = expectedSize > 0 ? static_cast<std::uint64_t>(expectedSize) : 0;
  std::vector<std::uint8_t> output;
  output.reserve(static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min(expected, kDeflateMaxRatio * compressed.size()))));

  z_stream stream{};
  const int initResult = inflateInit2(&stream, -15);
  if (initResult != Z_OK) {
    throw invalid("zlib inflate init failed: " + std::to_string(initResult));
  }
  if (compressed.empty()) {
    inflateEnd(&stream);
    if (expected != 0) throw invalid("zip entry size mismatch");
    return output;
  }
  // Entries come from 32-bit size fields, so one input span always fits zlib's counter.
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());

  int result = Z_OK;
  bool overran = false;
  while (result == Z_OK) {
    if (output.size() < expected) {
      const std::size_t before = output.size();
      const std::size_t room =
          static_cast<std::size_t>(std::min<std::uint64_t>(kInflateStep, expected - before));
      output.resize(before + room);
      stream.next_out = output.data() + before;
      stream.avail_out = static_cast<uInt>(room);
      result = inflate(&stream, Z_NO_FLUSH);
      output.resize(before + room - stream.avail_out);
    } else {
      // At the declared size: one more byte tells a stream that ends here from one that goes on.
      std::uint8_t probe;
      stream.next_out = &probe;
      stream.avail_out = 1;
      result = inflate(&stream, Z_NO_FLUSH);
      if (stream.avail_out == 0) {
        overran = true;
        break;
      }
    }
  }
  inflateEnd(&stream);
  if (overran) throw invalid("zip entry size mismatch");
  if (result != Z_STREAM_END) throw invalid("zlib inflate failed: " + std::to_string(result));
  if (output.size() != expected) throw invalid("zip entry size mismatch");
  return output;
}

}  // namespace nimbrel
