#include "app/formats/zip_archive.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>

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

SimpleZipArchive::SimpleZipArchive(const OpenedFile& file)
    : file_(&file), size_(file.size()), fileName_(std::filesystem::path(file.path()).filename().string()) {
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
  std::vector<std::uint8_t> scratch;
  // An archive that starts as one but has no end record has lost its end.
  const auto refuseWithoutEnd = [&] {
    const std::string subject = fileName_.empty() ? "the file" : fileName_;
    if (n == 0) throw invalid(subject + " is empty");
    if (n >= 4 && splat::loadU32LE(bytesAt(0, 4, scratch).data()) == kLocalHeaderSignature) {
      throw invalid(subject + " is cut short: the directory at its end is missing");
    }
    throw invalid(subject + " is not a zip archive, which a SOG file is");
  };
  if (n < kEndOfDirectorySize) refuseWithoutEnd();

  // Nearest the end first. A signature too close to the end to hold the record's fields is
  // passed over: it can only be comment bytes.
  // An archive without a comment ends with the record: its 22 bytes alone are read then, not the
  // window a comment could fill (the whole of a small archive).
  std::int64_t windowStart = n - kEndOfDirectorySize;
  std::span<const std::uint8_t> window =
      bytesAt(static_cast<std::uint64_t>(windowStart), kEndOfDirectorySize, scratch);
  if (splat::loadU32LE(window.data()) != kEndOfDirectorySignature) {
    windowStart = std::max<std::int64_t>(0, n - kEndOfDirectorySearchSpan);
    window = bytesAt(static_cast<std::uint64_t>(windowStart), static_cast<std::uint64_t>(n - windowStart), scratch);
  }
  const std::uint8_t* record = nullptr;
  for (std::int64_t p = n - kEndOfDirectorySize; p >= windowStart; --p) {
    // p <= n - 22: the record's fields lie inside the window.
    if (splat::loadU32LE(window.data() + (p - windowStart)) == kEndOfDirectorySignature) {
      record = window.data() + (p - windowStart);
      break;
    }
  }
  if (record == nullptr) refuseWithoutEnd();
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

struct ZipEntryStream::Inflater {
  z_stream stream{};
  std::uint64_t taken = 0;  // compressed bytes handed to the stream
  std::vector<std::uint8_t> piece;  // the compressed bytes read from a file and not yet inflated
  bool ended = false;
  ~Inflater() { inflateEnd(&stream); }
};

ZipEntryStream::ZipEntryStream(const SimpleZipArchive& archive, const std::string& name)
    : archive_(archive), name_(name) {
  const auto [entry, start] = archive.locateData(name);
  start_ = start;
  storedBytes_ = static_cast<std::uint64_t>(entry->compressedSize);
  switch (entry->method) {
    case 0:
      stored_ = true;
      storedBytes_ = std::min(storedBytes_, static_cast<std::uint64_t>(entry->uncompressedSize));
      return;
    case 8: break;
    default:
      throw SOGError::unsupported("zip compression method " + std::to_string(entry->method) + " of entry '" + name +
                                  "'");
  }
  inflater_ = std::make_unique<Inflater>();
  const int initResult = inflateInit2(&inflater_->stream, -15);
  if (initResult != Z_OK) {
    inflater_.reset();
    throw invalid(entryText(name, "cannot be inflated: zlib init failed (" + std::to_string(initResult) + ")"));
  }
}

ZipEntryStream::~ZipEntryStream() = default;

std::size_t ZipEntryStream::readStored(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!stored_ || offset >= storedBytes_) return 0;
  std::vector<std::uint8_t> scratch;
  const auto bytes = archive_.bytesAt(start_ + offset, std::min<std::uint64_t>(out.size(), storedBytes_ - offset), scratch);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return bytes.size();
}

std::size_t ZipEntryStream::inflateNext(std::span<std::uint8_t> out) {
  if (!inflater_ || inflater_->ended || out.empty()) return 0;
  Inflater& in = *inflater_;
  z_stream& stream = in.stream;
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max()));
  const uInt asked = stream.avail_out;
  // The compressed bytes a piece at a time, so what is inflated costs what it inflates from.
  int result = Z_OK;
  while (result == Z_OK && stream.avail_out > 0) {
    if (stream.avail_in == 0) {
      if (in.taken >= storedBytes_) break;
      const std::uint64_t piece = std::min<std::uint64_t>(kInflateStep, storedBytes_ - in.taken);
      // A view of the archive's bytes, or read from its file into `piece`, kept until inflated.
      const auto input = archive_.bytesAt(start_ + in.taken, piece, in.piece);
      in.taken += piece;
      stream.next_in = const_cast<Bytef*>(input.data());
      stream.avail_in = static_cast<uInt>(input.size());
    }
    result = inflate(&stream, Z_NO_FLUSH);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) result = Z_OK;  // no progress with this piece: the next one
  }
  const std::size_t made = asked - stream.avail_out;
  if (result == Z_STREAM_END) in.ended = true;
  if (result != Z_OK && result != Z_STREAM_END) {
    in.ended = true;
    // A stream that wants input past its stored bytes was cut short; bytes that do not inflate are damage.
    if (result != Z_BUF_ERROR) throw invalid(inflateFailure(name_, result));
  }
  if (result == Z_OK && stream.avail_out > 0) in.ended = true;  // its stored bytes ran out first
  return made;
}

std::vector<std::uint8_t> inflateZipEntry(std::span<const std::uint8_t> compressed,
                                          std::int64_t expectedSize) {
  return inflateEntry("", compressed, expectedSize);
}

}  // namespace nimbrel
