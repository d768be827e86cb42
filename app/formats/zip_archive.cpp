#include "app/formats/zip_archive.h"

#include <zlib.h>

#include <algorithm>

#include "app/base/utf8.h"
#include "app/formats/byte_size_text.h"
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

// "zip entry 'NAME' " and what is wrong, or "zip entry " and it for bytes of no name.
std::string entryText(const std::string& name, const std::string& what) {
  return name.empty() ? "zip entry " + what : "zip entry '" + name + "' " + what;
}

std::string sizeMismatch(const std::string& name, std::uint64_t expected) {
  return entryText(name, "does not inflate to the " + byteSizeText(expected) + " it declares");
}

// A stream that needs input after its last byte was cut short; any other failure is damage.
std::string inflateFailure(const std::string& name, int result) {
  if (result == Z_BUF_ERROR) return entryText(name, "is cut short: its deflate stream breaks off before its last block");
  return entryText(name, "is damaged: its deflate stream cannot be inflated (zlib " + std::to_string(result) + ")");
}

std::vector<std::uint8_t> inflateEntry(const std::string& name, std::span<const std::uint8_t> compressed,
                                       std::int64_t expectedSize) {
  const std::uint64_t expected = expectedSize > 0 ? static_cast<std::uint64_t>(expectedSize) : 0;
  std::vector<std::uint8_t> output;
  output.reserve(static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min(expected, kDeflateMaxRatio * compressed.size()))));

  z_stream stream{};
  const int initResult = inflateInit2(&stream, -15);
  if (initResult != Z_OK) {
    throw invalid(entryText(name, "cannot be inflated: zlib init failed (" + std::to_string(initResult) + ")"));
  }
  if (compressed.empty()) {
    inflateEnd(&stream);
    if (expected != 0) throw invalid(sizeMismatch(name, expected));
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
  if (overran) throw invalid(sizeMismatch(name, expected));
  if (result != Z_STREAM_END) throw invalid(inflateFailure(name, result));
  if (output.size() != expected) throw invalid(sizeMismatch(name, expected));
  return output;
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
  if (record == nullptr) {
    // An archive that starts as one but has no end record has lost its end.
    if (splat::loadU32LE(bytesAt(0, 4, scratch).data()) == kLocalHeaderSignature) {
      throw invalid("the archive is cut short: the directory at its end is missing");
    }
    throw invalid("EOCD not found");
  }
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

std::pair<const ZipEntry*, std::uint64_t> SimpleZipArchive::locateData(const std::string& name) const {
  const auto found = entriesByName.find(name);
  if (found == entriesByName.end()) throw invalid("missing zip entry '" + name + "'");
  const ZipEntry& entry = found->second;
  const auto headerOffset = static_cast<std::uint64_t>(entry.localHeaderOffset);
  if (!fits(size_, headerOffset, kLocalHeaderSize)) {
    throw invalid(entryText(name, "is cut short: its local header lies past the end of the archive"));
  }
  std::vector<std::uint8_t> scratch;
  const auto header = bytesAt(headerOffset, kLocalHeaderSize, scratch);
  if (splat::loadU32LE(header.data()) != kLocalHeaderSignature) {
    throw invalid(entryText(name, "has no local header where the directory places it"));
  }
  // The local lengths decide where the data start; they may differ from the central ones.
  const std::uint64_t start = headerOffset + kLocalHeaderSize + std::uint64_t{splat::loadU16LE(header.data() + 26)} +
                              splat::loadU16LE(header.data() + 28);
  const auto storedSize = static_cast<std::uint64_t>(entry.compressedSize);
  if (!fits(size_, start, storedSize)) {
    throw invalid(entryText(name, "is cut short: its " + byteSizeText(storedSize) +
                                      " of data run past the end of the archive"));
  }
  return {&entry, start};
}

std::vector<std::uint8_t> SimpleZipArchive::readEntry(const std::string& name, std::uint64_t maxBytes) const {
  const auto found = entriesByName.find(name);
  if (found != entriesByName.end() && static_cast<std::uint64_t>(found->second.uncompressedSize) > maxBytes) {
    throw invalid("zip entry '" + name + "' too large: " +
                  byteSizeText(static_cast<std::uint64_t>(found->second.uncompressedSize)) + ", at most " +
                  byteSizeText(maxBytes));
  }
  const auto [located, start] = locateData(name);
  const ZipEntry& entry = *located;
  const auto storedSize = static_cast<std::uint64_t>(entry.compressedSize);
  std::vector<std::uint8_t> scratch;
  if (entryRead) entryRead(name);

  std::vector<std::uint8_t> bytes;
  switch (entry.method) {
    case 0: {
      if (entry.compressedSize != entry.uncompressedSize) {
        throw invalid(entryText(name, "is stored in " + std::to_string(entry.compressedSize) + " bytes but declares " +
                                          std::to_string(entry.uncompressedSize)));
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
      bytes = inflateEntry(name, bytesAt(start, storedSize, scratch), entry.uncompressedSize);
      break;
    default:
      throw SOGError::unsupported("zip compression method " + std::to_string(entry.method) + " of entry '" + name +
                                  "'");
  }
  const auto crc = ::crc32_z(::crc32_z(0, nullptr, 0), bytes.data(), bytes.size());
  if (crc != entry.crc32) throw invalid(entryText(name, "is damaged: its bytes do not match its CRC-32"));
  return bytes;
}

std::optional<std::vector<std::uint8_t>> SimpleZipArchive::readStoredBytes(const std::string& name, std::uint64_t offset,
                                                                          std::size_t count) const {
  const auto [entry, start] = locateData(name);
  if (entry->method != 0) return std::nullopt;
  const std::uint64_t stored = std::min(static_cast<std::uint64_t>(entry->compressedSize),
                                        static_cast<std::uint64_t>(entry->uncompressedSize));
  if (offset >= stored) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> scratch;
  const auto bytes = bytesAt(start + offset, std::min<std::uint64_t>(count, stored - offset), scratch);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> SimpleZipArchive::readEntryHead(const std::string& name, std::size_t count) const {
  const auto [entry, start] = locateData(name);
  const auto storedSize = static_cast<std::uint64_t>(entry->compressedSize);
  const auto wanted = static_cast<std::size_t>(
      std::min<std::uint64_t>(count, static_cast<std::uint64_t>(entry->uncompressedSize)));
  std::vector<std::uint8_t> scratch;
  switch (entry->method) {
    case 0: {
      const auto head = bytesAt(start, std::min<std::uint64_t>(wanted, storedSize), scratch);
      return {head.begin(), head.end()};
    }
    case 8:
      break;
    default:
      throw SOGError::unsupported("zip compression method " + std::to_string(entry->method) + " of entry '" + name +
                                  "'");
  }
  std::vector<std::uint8_t> head(wanted);
  z_stream stream{};
  const int initResult = inflateInit2(&stream, -15);
  if (initResult != Z_OK) {
    throw invalid("zlib inflate init failed: " + std::to_string(initResult));
  }
  stream.next_out = head.data();
  stream.avail_out = static_cast<uInt>(head.size());
  // The compressed bytes a piece at a time, so a head costs what it inflates from, not the entry.
  int result = Z_OK;
  for (std::uint64_t at = 0; result == Z_OK && stream.avail_out > 0 && at < storedSize;) {
    const std::uint64_t piece = std::min<std::uint64_t>(kInflateStep, storedSize - at);
    const auto input = bytesAt(start + at, piece, scratch);
    at += piece;
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    while (result == Z_OK && stream.avail_out > 0 && stream.avail_in > 0) result = inflate(&stream, Z_NO_FLUSH);
    if (result == Z_BUF_ERROR) result = Z_OK;  // no progress with this piece: the next one
  }
  head.resize(head.size() - stream.avail_out);
  inflateEnd(&stream);
  if (result != Z_OK && result != Z_STREAM_END) throw invalid(inflateFailure(name, result));
  return head;
}

std::vector<std::uint8_t> inflateZipEntry(std::span<const std::uint8_t> compressed,
                                          std::int64_t expectedSize) {
  return inflateEntry("", compressed, expectedSize);
}

}  // namespace nimbrel
