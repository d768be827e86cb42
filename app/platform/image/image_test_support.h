// Test helpers shared by the image tests and the input-preparation tests: images made in memory
// and encoded with OpenCV, and EXIF orientation tags spliced into the encoded bytes the way
// cameras write them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/platform/image/image_decode.h"
#include "app/platform/image/image_size.h"

namespace nimbrel::image::testing {

using ByteVector = std::vector<std::uint8_t>;

inline ByteVector encoded(const cv::Mat& mat, const std::string& extension,
                          const std::vector<int>& parameters = {}) {
  ByteVector bytes;
  if (!cv::imencode(extension, mat, bytes, parameters)) throw std::runtime_error("imencode");
  return bytes;
}

// A BGR image whose every pixel is distinct: blue = x, green = y, red = 7.
inline cv::Mat coordinateImage(int width, int height) {
  cv::Mat mat(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) mat.at<cv::Vec3b>(y, x) = cv::Vec3b(x, y, 7);
  }
  return mat;
}

// A TIFF block with one IFD entry: the orientation tag.
inline ByteVector tiffWithOrientation(int orientation, bool bigEndian) {
  auto u16 = [&](ByteVector& out, unsigned value) {
    if (bigEndian) {
      out.push_back(value >> 8), out.push_back(value & 0xFF);
    } else {
      out.push_back(value & 0xFF), out.push_back(value >> 8);
    }
  };
  auto u32 = [&](ByteVector& out, unsigned value) {
    if (bigEndian) {
      u16(out, value >> 16), u16(out, value & 0xFFFF);
    } else {
      u16(out, value & 0xFFFF), u16(out, value >> 16);
    }
  };
  ByteVector tiff = bigEndian ? ByteVector{'M', 'M'} : ByteVector{'I', 'I'};
  u16(tiff, 42);
  u32(tiff, 8);
  u16(tiff, 1);       // one entry
  u16(tiff, 0x0112);  // orientation
  u16(tiff, 3);       // SHORT
  u32(tiff, 1);
  u16(tiff, static_cast<unsigned>(orientation));
  u16(tiff, 0);
  u32(tiff, 0);  // no next IFD
  return tiff;
}

// An APP1 "Exif" segment holding the orientation tag.
inline ByteVector jpegExifSegment(int orientation, bool bigEndian = false) {
  ByteVector payload = {'E', 'x', 'i', 'f', 0, 0};
  ByteVector tiff = tiffWithOrientation(orientation, bigEndian);
  payload.insert(payload.end(), tiff.begin(), tiff.end());
  std::size_t length = payload.size() + 2;
  ByteVector segment = {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8),
                        static_cast<std::uint8_t>(length & 0xFF)};
  segment.insert(segment.end(), payload.begin(), payload.end());
  return segment;
}

// The JPEG with an APP1 "Exif" segment right after its SOI marker.
inline ByteVector withJpegOrientation(const ByteVector& jpeg, int orientation,
                                      bool bigEndian = false) {
  ByteVector segment = jpegExifSegment(orientation, bigEndian);
  ByteVector out = jpeg;
  out.insert(out.begin() + 2, segment.begin(), segment.end());
  return out;
}

// The JPEG with `gap` and then an APP1 "Exif" segment after its first segment (the encoder's
// JFIF APP0), as some cameras' and editors' files hold them: stray bytes or a stuffed FF 00 pair,
// which the decoder passes over with a warning.
inline ByteVector withJpegOrientationAfterGap(const ByteVector& jpeg, int orientation,
                                              const ByteVector& gap) {
  const std::size_t afterFirstSegment = 4 + (std::size_t{jpeg.at(4)} << 8 | jpeg.at(5));
  ByteVector inserted = gap;
  ByteVector segment = jpegExifSegment(orientation);
  inserted.insert(inserted.end(), segment.begin(), segment.end());
  ByteVector out = jpeg;
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(afterFirstSegment), inserted.begin(), inserted.end());
  return out;
}

inline std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The PNG with an "eXIf" chunk right after its IHDR chunk.
inline ByteVector withPngOrientation(const ByteVector& png, int orientation) {
  ByteVector tiff = tiffWithOrientation(orientation, true);
  ByteVector chunk = {0, 0, 0, 0, 'e', 'X', 'I', 'f'};
  std::uint32_t length = static_cast<std::uint32_t>(tiff.size());
  chunk[0] = length >> 24, chunk[1] = (length >> 16) & 0xFF, chunk[2] = (length >> 8) & 0xFF,
  chunk[3] = length & 0xFF;
  chunk.insert(chunk.end(), tiff.begin(), tiff.end());
  std::uint32_t crc = crc32(chunk.data() + 4, chunk.size() - 4);
  chunk.insert(chunk.end(), {static_cast<std::uint8_t>(crc >> 24),
                             static_cast<std::uint8_t>((crc >> 16) & 0xFF),
                             static_cast<std::uint8_t>((crc >> 8) & 0xFF),
                             static_cast<std::uint8_t>(crc & 0xFF)});
  const std::ptrdiff_t afterHeader = 8 + 25;  // signature, IHDR (length, type, 13 bytes, CRC)
  ByteVector out = png;
  out.insert(out.begin() + afterHeader, chunk.begin(), chunk.end());
  return out;
}

// The reason a reader gives for the file it refuses (ImageDecodeError's or ImageSizeError's),
// "taken" when it takes it.
template <typename Read>
std::string refusalReason(Read read) {
  try {
    read();
  } catch (const ImageDecodeError& error) {
    return error.reason;
  } catch (const ImageSizeError& error) {
    return error.reason;
  }
  return "taken";
}

inline void writeBytes(const std::filesystem::path& file, const ByteVector& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline ByteVector readBytes(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return ByteVector(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// An animated WebP of one 3 x 2 lossless frame: an extended header flagged as animated, its
// animation chunk and the frame's chunk around the still picture's own.
inline std::string animatedWebp() {
  const ByteVector still = encoded(coordinateImage(3, 2), ".webp", {cv::IMWRITE_WEBP_QUALITY, 101});
  const std::string picture(still.begin() + 12, still.end());  // the VP8L chunk
  const auto le = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
    return out;
  };
  const std::string frame = le(0, 3) + le(0, 3) + le(2, 3) + le(1, 3) + le(100, 3) + std::string(1, '\0') + picture;
  std::string body = "WEBP";
  body += "VP8X" + le(10, 4) + std::string(1, '\x02') + le(0, 3) + le(2, 3) + le(1, 3);
  body += "ANIM" + le(6, 4) + le(0, 4) + le(0, 2);
  body += "ANMF" + le(static_cast<std::uint32_t>(frame.size()), 4) + frame;
  if (frame.size() % 2 != 0) body.push_back('\0');
  return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

// The stored fixture (app/platform/image/testdata/irot_stored_64x48.heic, 10 bits 4:2:0) with every
// 'ispe' saying `width` x `height` and its HEVC configuration saying `bits` a sample: what the
// readers weigh before any coded data is decoded.
inline ByteVector heifDeclaring(std::uint32_t width, std::uint32_t height, std::uint32_t bits) {
  ByteVector heif = readBytes(std::filesystem::path(NIMBREL_SOURCE_DIR) / "app/platform/image/testdata/irot_stored_64x48.heic");
  const std::string text(heif.begin(), heif.end());
  const auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) heif.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  for (std::size_t at = text.find("ispe"); at != std::string::npos; at = text.find("ispe", at + 1)) {
    put(at + 8, width);
    put(at + 12, height);
  }
  const std::size_t configuration = text.find("hvcC") + 4;
  heif.at(configuration + 17) = heif.at(configuration + 18) = static_cast<std::uint8_t>(0xF8 | (bits - 8));
  return heif;
}

// A HEIF file with a 'free' box of `boxBytes` bytes between its 'ftyp' and its 'meta' box (as a
// writer that puts its coded data or padding first does), its items' locations ('iloc', versions
// 0 to 2) moved by as much, so libheif decodes it as before.
inline ByteVector heifWithBoxBeforeMeta(const ByteVector& heif, std::uint32_t boxBytes) {
  const auto be = [&](std::size_t at, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = v << 8 | heif.at(at + i);
    return v;
  };
  ByteVector out = heif;
  const auto add = [&](std::size_t at, std::size_t size) {
    std::uint64_t v = be(at, size) + boxBytes;
    for (std::size_t i = size; i-- > 0; v >>= 8) out[at + i] = static_cast<std::uint8_t>(v & 0xFF);
  };
  const std::size_t ftyp = static_cast<std::size_t>(be(0, 4));
  const std::string text(heif.begin(), heif.end());
  const std::size_t iloc = text.find("iloc") + 4;
  if (iloc == std::string::npos + 4) throw std::runtime_error("no iloc box");
  const unsigned version = heif.at(iloc);
  const unsigned offsetSize = heif.at(iloc + 4) >> 4, lengthSize = heif.at(iloc + 4) & 15;
  const unsigned baseSize = heif.at(iloc + 5) >> 4, indexSize = version > 0 ? heif.at(iloc + 5) & 15 : 0;
  const std::size_t idSize = version < 2 ? 2 : 4;
  const std::uint64_t items = be(iloc + 6, idSize);
  std::size_t at = iloc + 6 + idSize;
  for (std::uint64_t item = 0; item < items; ++item) {
    at += idSize;
    const std::uint64_t method = version > 0 ? be(at, 2) & 15 : 0;
    at += (version > 0 ? 2 : 0) + 2;  // construction method, data reference
    const std::size_t base = at;
    at += baseSize;
    const std::uint64_t extents = be(at, 2);
    at += 2;
    // Offsets into the file, not into the meta box's data: a base offset when there is one, else
    // each extent's.
    if (method == 0 && baseSize > 0) add(base, baseSize);
    for (std::uint64_t e = 0; e < extents; ++e) {
      at += indexSize;
      if (method == 0 && baseSize == 0) add(at, offsetSize);
      at += offsetSize + lengthSize;
    }
  }
  ByteVector box(boxBytes, 0);
  for (int i = 0; i < 4; ++i) box[i] = static_cast<std::uint8_t>(boxBytes >> (24 - 8 * i));
  std::copy_n("free", 4, box.begin() + 4);
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(ftyp), box.begin(), box.end());
  return out;
}

}  // namespace nimbrel::image::testing
