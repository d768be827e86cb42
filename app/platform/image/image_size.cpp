#include "app/platform/image/image_size.h"

#include <libheif/heif.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "app/base/file_system.h"
#include "app/base/path_text.h"
#include "app/platform/image/image_format.h"

namespace nimbrel::image {

namespace fs = std::filesystem;

ImageSizeError::ImageSizeError(Kind kind, fs::path file)
    : std::runtime_error(describe(kind, file)), kind_(kind), file_(std::move(file)) {}

std::string describe(ImageSizeError::Kind kind, const fs::path& file) {
  std::string name = base::lastPathComponent(file);
  switch (kind) {
    case ImageSizeError::Kind::unreadable:
      return "Could not read image metadata for " + name + ".";
    case ImageSizeError::Kind::missingDimensions:
      return "Image dimensions are missing for " + name + ".";
  }
  return {};
}

namespace {

// A bounded view of a seekable stream: every read states how many bytes it needs and fails,
// rather than reading past the end, when fewer are left.
class ByteCursor {
 public:
  explicit ByteCursor(std::istream& stream) : stream_(stream) {
    stream_.clear();
    stream_.seekg(0, std::ios::end);
    std::streamoff end = stream_.tellg();
    stream_.seekg(0, std::ios::beg);
    size_ = (end > 0 && stream_) ? static_cast<std::uint64_t>(end) : 0;
  }

  std::uint64_t size() const { return size_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t left() const { return size_ - position_; }

  bool read(void* out, std::uint64_t count) {
    if (count > left()) return false;
    stream_.read(static_cast<char*>(out), static_cast<std::streamsize>(count));
    if (static_cast<std::uint64_t>(stream_.gcount()) != count) return false;
    position_ += count;
    return true;
  }

  bool skip(std::uint64_t count) { return count <= left() && seek(position_ + count); }

  bool seek(std::uint64_t offset) {
    if (offset > size_) return false;
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    if (!stream_) return false;
    position_ = offset;
    return true;
  }

  std::optional<std::uint8_t> u8() {
    std::uint8_t value;
    if (!read(&value, 1)) return std::nullopt;
    return value;
  }
  std::optional<std::uint32_t> u16be() {
    std::uint8_t b[2];
    if (!read(b, 2)) return std::nullopt;
    return static_cast<std::uint32_t>(b[0] << 8 | b[1]);
  }

  std::istream& stream() { return stream_; }

 private:
  std::istream& stream_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

std::uint32_t be32(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}
std::uint32_t le16(const std::uint8_t* b) { return static_cast<std::uint32_t>(b[0] | b[1] << 8); }
std::uint32_t le24(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16);
}
std::uint32_t le32(const std::uint8_t* b) { return le24(b) | static_cast<std::uint32_t>(b[3]) << 24; }

struct Failure {
  ImageSizeError::Kind kind;
};
[[noreturn]] void unreadable() { throw Failure{ImageSizeError::Kind::unreadable}; }

bool isStartOfFrame(std::uint8_t marker) {
  // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the marker segments from SOI to the first frame header. Every segment's length is
// checked against the bytes left, so an EXIF block with its own embedded thumbnail (which holds
// a complete JPEG with a frame header of its own) is skipped as a whole.
ImageSize jpegSize(ByteCursor& cursor) {
  if (!cursor.seek(2)) unreadable();
  for (;;) {
    // Like the reference decoder, tolerate stray bytes before a marker, then fill bytes.
    auto byte = cursor.u8();
    while (byte && *byte != 0xFF) byte = cursor.u8();
    while (byte && *byte == 0xFF) byte = cursor.u8();
    if (!byte) unreadable();
    std::uint8_t marker = *byte;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA || marker == 0x00) {
      unreadable();  // a second image start, the end, or scan data before any frame header
    }
    auto length = cursor.u16be();
    if (!length || *length < 2 || *length - 2 > cursor.left()) unreadable();
    if (isStartOfFrame(marker)) {
      std::uint8_t frame[5];
      if (*length < 2 + 6 || !cursor.read(frame, 5)) unreadable();
      std::int64_t height = frame[1] << 8 | frame[2];
      std::int64_t width = frame[3] << 8 | frame[4];
      return ImageSize{width, height};
    }
    if (!cursor.skip(*length - 2)) unreadable();
  }
}

ImageSize pngSize(ByteCursor& cursor) {
  std::uint8_t header[8 + 8 + 13];
  if (!cursor.seek(0) || !cursor.read(header, sizeof header)) unreadable();
  if (be32(header + 8) != 13 || std::memcmp(header + 12, "IHDR", 4) != 0) unreadable();
  std::uint32_t width = be32(header + 16);
  std::uint32_t height = be32(header + 20);
  // PNG limits both sides to 2^31 - 1; larger values mark a broken header.
  if (width > 0x7fffffffU || height > 0x7fffffffU) unreadable();
  return ImageSize{width, height};
}

ImageSize webpSize(ByteCursor& cursor) {
  std::uint8_t header[12 + 8];
  if (!cursor.seek(0) || !cursor.read(header, sizeof header)) unreadable();
  std::uint32_t chunkSize = le32(header + 16);
  if (chunkSize > cursor.left()) unreadable();
  if (std::memcmp(header + 12, "VP8 ", 4) == 0) {
    std::uint8_t frame[10];
    if (chunkSize < sizeof frame || !cursor.read(frame, sizeof frame)) unreadable();
    bool keyFrame = (frame[0] & 1) == 0;
    if (!keyFrame || frame[3] != 0x9d || frame[4] != 0x01 || frame[5] != 0x2a) unreadable();
    return ImageSize{le16(frame + 6) & 0x3fff, le16(frame + 8) & 0x3fff};
  }
  if (std::memcmp(header + 12, "VP8L", 4) == 0) {
    std::uint8_t bits[5];
    if (chunkSize < sizeof bits || !cursor.read(bits, sizeof bits)) unreadable();
    if (bits[0] != 0x2f) unreadable();
    std::uint32_t packed = le32(bits + 1);
    return ImageSize{(packed & 0x3fff) + 1, ((packed >> 14) & 0x3fff) + 1};
  }
  if (std::memcmp(header + 12, "VP8X", 4) == 0) {
    std::uint8_t extended[10];
    if (chunkSize < sizeof extended || !cursor.read(extended, sizeof extended)) unreadable();
    return ImageSize{static_cast<std::int64_t>(le24(extended + 4)) + 1,
                     static_cast<std::int64_t>(le24(extended + 7)) + 1};
  }
  unreadable();
}

// libheif reads through these callbacks, so it sees the same bounded stream.
struct HeifStream {
  ByteCursor* cursor;
};

std::int64_t heifPosition(void* userdata) {
  return static_cast<std::int64_t>(static_cast<HeifStream*>(userdata)->cursor->position());
}
int heifRead(void* data, size_t size, void* userdata) {
  return static_cast<HeifStream*>(userdata)->cursor->read(data, size) ? 0 : 1;
}
int heifSeek(std::int64_t position, void* userdata) {
  if (position < 0) return 1;
  return static_cast<HeifStream*>(userdata)->cursor->seek(static_cast<std::uint64_t>(position)) ? 0
                                                                                                 : 1;
}
heif_reader_grow_status heifWait(std::int64_t target, void* userdata) {
  auto* cursor = static_cast<HeifStream*>(userdata)->cursor;
  return target >= 0 && static_cast<std::uint64_t>(target) <= cursor->size()
             ? heif_reader_grow_status_size_reached
             : heif_reader_grow_status_size_beyond_eof;
}

ImageSize heifSize(ByteCursor& cursor) {
  if (!cursor.seek(0)) unreadable();
  std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                      heif_context_free);
  if (!context) unreadable();
  heif_reader reader{};
  reader.reader_api_version = 1;
  reader.get_position = heifPosition;
  reader.read = heifRead;
  reader.seek = heifSeek;
  reader.wait_for_file_size = heifWait;
  HeifStream userdata{&cursor};
  if (heif_context_read_from_reader(context.get(), &reader, &userdata, nullptr).code !=
      heif_error_Ok) {
    unreadable();
  }
  heif_image_handle* raw = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &raw).code != heif_error_Ok || !raw) {
    unreadable();
  }
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(
      raw, heif_image_handle_release);
  // The 'ispe' size is the stored one; irot/imir transforms are not applied.
  return ImageSize{heif_image_handle_get_ispe_width(handle.get()),
                   heif_image_handle_get_ispe_height(handle.get())};
}

ImageSize readStoredSize(ByteCursor& cursor) {
  std::array<std::uint8_t, 16> head{};
  std::uint64_t count = std::min<std::uint64_t>(head.size(), cursor.size());
  if (!cursor.read(head.data(), count)) unreadable();
  const std::optional<ImageFormat> format = imageFormatOf(std::span(head.data(), static_cast<std::size_t>(count)));
  if (!format) unreadable();
  switch (*format) {
    case ImageFormat::jpeg: return jpegSize(cursor);
    case ImageFormat::png: return pngSize(cursor);
    case ImageFormat::webp: return webpSize(cursor);
    case ImageFormat::heif: return heifSize(cursor);
  }
  unreadable();
}

}  // namespace

ImageSize readImageSize(std::istream& stream, const fs::path& file) {
  ImageSize size;
  try {
    ByteCursor cursor(stream);
    size = readStoredSize(cursor);
  } catch (const Failure& failure) {
    throw ImageSizeError(failure.kind, file);
  }
  if (size.width < 1 || size.height < 1) {
    throw ImageSizeError(ImageSizeError::Kind::missingDimensions, file);
  }
  return size;
}

ImageSize readImageSize(const fs::path& file) {
  // A FIFO would hold the read for ever waiting for a writer: regular files only.
  try {
    base::checkRegularFileIfPresent(file);
  } catch (const std::system_error&) {
    throw ImageSizeError(ImageSizeError::Kind::unreadable, file);
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw ImageSizeError(ImageSizeError::Kind::unreadable, file);
  return readImageSize(stream, file);
}

}  // namespace nimbrel::image
