// Small files that announce far more memory than they hold, for the tests and benchmarks of the
// readers' memory budgets: an SPZ of zeros whose gzip stream stays within deflate's ratio, and a
// SOG whose images are solid lossless WebPs of a hundred million pixels in 32 bytes each. And the
// other way round: files of gigabytes whose headers declare a few bytes, a small scene followed by
// a hole.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/formats/zip_test_support.h"
#include "app/platform/image/solid_webp.h"
#include "app/splat/spz_sections.h"

namespace nimbrel::bombs {

using Bytes = std::vector<std::uint8_t>;

// A gzip stream of a version-2 SPZ header declaring `points` splats of SH degree `degree`, then
// every section in full, all zeros (`flags` as given, so 0x80 adds the LOD sections).
inline Bytes zeroSPZ(std::uint32_t points, int degree, std::uint8_t flags = 0) {
  const SPZSectionBytes s = spzSectionBytesPerSplat(2, spzCoefficientsForDegree(static_cast<unsigned>(degree)));
  std::uint64_t perSplat = s.positions + s.alphas + s.colors + s.scales + s.rotations + s.sh;
  if (flags >= kSPZLodFlagThreshold) perSplat += kSPZLodBytesPerSplat;
  std::uint8_t header[16] = {'N', 'G', 'S', 'P', 2, 0, 0, 0};
  for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<std::uint8_t>(points >> (8 * i));
  header[12] = static_cast<std::uint8_t>(degree);
  header[13] = 12;
  header[14] = flags;

  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  Bytes out;
  std::vector<std::uint8_t> zeros(std::size_t{1} << 20, 0);
  std::uint8_t window[1 << 16];
  auto feed = [&](const std::uint8_t* data, std::size_t size, int flush) {
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    do {
      stream.next_out = window;
      stream.avail_out = sizeof window;
      deflate(&stream, flush);
      out.insert(out.end(), window, window + (sizeof window - stream.avail_out));
    } while (stream.avail_out == 0);
  };
  feed(header, sizeof header, Z_NO_FLUSH);
  for (std::uint64_t left = points * perSplat; left > 0;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= piece;
    feed(zeros.data(), piece, left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  if (points * perSplat == 0) feed(nullptr, 0, Z_FINISH);
  deflateEnd(&stream);
  return out;
}

// Raw deflate of `bytes` ending with a full flush: byte-aligned, not final, and needing nothing
// before it, so such pieces can be laid one after another.
inline Bytes deflatePiece(const Bytes& bytes, int flush) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  Bytes out(deflateBound(&stream, bytes.size()) + 64);
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, flush) == Z_STREAM_ERROR || stream.avail_in != 0) throw std::runtime_error("deflate");
  out.erase(out.end() - stream.avail_out, out.end());
  deflateEnd(&stream);
  return out;
}

// A deflated zip entry holding `text` and then `spaces` spaces (white space to a JSON reader), in
// about a thousandth of their size and made at once: one deflated megabyte of spaces repeated.
inline ziptest::Entry paddedTextEntry(const std::string& name, const std::string& text, std::uint64_t spaces) {
  constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
  const Bytes head(text.begin(), text.end());
  const Bytes piece(kPiece, ' ');
  const Bytes rest(static_cast<std::size_t>(spaces % kPiece), ' ');
  Bytes payload = deflatePiece(head, Z_FULL_FLUSH);
  const Bytes deflatedPiece = deflatePiece(piece, Z_FULL_FLUSH);
  const auto crcOf = [](const Bytes& b) { return ::crc32_z(::crc32_z(0, nullptr, 0), b.data(), b.size()); };
  uLong crc = crcOf(head);
  const uLong pieceCrc = crcOf(piece);
  for (std::uint64_t i = 0; i < spaces / kPiece; ++i) {
    payload.insert(payload.end(), deflatedPiece.begin(), deflatedPiece.end());
    crc = ::crc32_combine(crc, pieceCrc, static_cast<z_off_t>(kPiece));
  }
  const Bytes end = deflatePiece(rest, Z_FINISH);
  payload.insert(payload.end(), end.begin(), end.end());
  crc = ::crc32_combine(crc, crcOf(rest), static_cast<z_off_t>(rest.size()));
  ziptest::Entry entry;
  entry.name = name;
  entry.method = 8;
  entry.payload = std::move(payload);
  entry.declaredSize = static_cast<std::uint32_t>(text.size() + spaces);
  entry.declaredCrc = static_cast<std::uint32_t>(crc);
  return entry;
}

// A version-2 SOG declaring `count` splats whose five images (and, with `labels`, an SH palette of
// a 64 x 64 centroids image and a labels image) are solid lossless WebPs of side x side pixels; its
// meta.json followed by `metaSpaces` spaces.
inline Bytes solidSOG(std::int64_t count, int side, bool labels = false, std::uint64_t metaSpaces = 0) {
  const Bytes image = image::solidLosslessWebP(side, side, {0, 0, 0, 255});
  std::string meta = "{\"version\": 2, \"count\": " + std::to_string(count) +
                     ", \"means\": {\"files\": [\"means_l.webp\", \"means_u.webp\"], \"mins\": [0, 0, 0],"
                     " \"maxs\": [1, 1, 1]},"
                     " \"scales\": {\"files\": [\"scales.webp\"], \"codebook\": [-3]},"
                     " \"quats\": {\"files\": [\"quats.webp\"]},"
                     " \"sh0\": {\"files\": [\"sh0.webp\"], \"codebook\": [0]}";
  if (labels) {
    meta += ", \"shN\": {\"bands\": 1, \"codebook\": [0], \"files\": [\"centroids.webp\", \"labels.webp\"]}";
  }
  meta += "}";
  std::vector<ziptest::Entry> entries;
  auto add = [&](const std::string& name, const Bytes& content, std::uint16_t method) {
    ziptest::Entry entry;
    entry.name = name;
    entry.content = content;
    entry.method = method;
    entries.push_back(std::move(entry));
  };
  entries.push_back(paddedTextEntry("meta.json", meta, metaSpaces));
  for (const char* name : {"means_l.webp", "means_u.webp", "scales.webp", "quats.webp", "sh0.webp"}) {
    add(name, image, 0);
  }
  if (labels) {
    add("centroids.webp", image::solidLosslessWebP(64, 64, {0, 0, 0, 255}), 0);
    add("labels.webp", image, 0);
  }
  return ziptest::makeZip(entries);
}

// The size of the sparse files below: beyond the 4 GB address space the bomb tests grant, so a
// reader that holds the file fails there instead of passing.
inline constexpr std::uint64_t kSparseFileBytes = 6'000'000'000;

// Bytes to write at an offset of a sparse file.
struct Piece {
  std::uint64_t offset = 0;
  Bytes bytes;
};

// A file of `size` bytes holding `pieces` and a hole everywhere else, which costs no disk and
// reads as zeros.
inline void writeSparseFile(const std::string& path, const std::vector<Piece>& pieces, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool written = fd >= 0;
  for (const Piece& piece : pieces) {
    written = written && ::pwrite(fd, piece.bytes.data(), piece.bytes.size(), static_cast<off_t>(piece.offset)) ==
                             static_cast<ssize_t>(piece.bytes.size());
  }
  written = written && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (fd >= 0) ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + path);
}

// A PLY header that declares one vertex and no property.
inline Bytes plyHeaderWithoutProperties() {
  const std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex 1\nend_header\n";
  return {header.begin(), header.end()};
}

// The header of a compressed PLY declaring `splats` splats of SH degree 1 in chunks of 256, and
// the size of the file it declares (its chunk, vertex and SH rows after it).
struct DeclaredFile {
  Bytes header;
  std::uint64_t size = 0;
};
inline DeclaredFile compressedPLYDeclaring(std::uint64_t splats) {
  const std::uint64_t chunks = (splats + 255) / 256;
  std::string header = "ply\nformat binary_little_endian 1.0\nelement chunk " + std::to_string(chunks) + "\n";
  for (const char* axis : {"x", "y", "z"}) header += std::string("property float min_") + axis + "\n";
  for (const char* axis : {"x", "y", "z"}) header += std::string("property float max_") + axis + "\n";
  for (const char* axis : {"x", "y", "z"}) header += std::string("property float min_scale_") + axis + "\n";
  for (const char* axis : {"x", "y", "z"}) header += std::string("property float max_scale_") + axis + "\n";
  for (const char* channel : {"r", "g", "b"}) header += std::string("property float min_") + channel + "\n";
  for (const char* channel : {"r", "g", "b"}) header += std::string("property float max_") + channel + "\n";
  header += "element vertex " + std::to_string(splats) + "\n";
  for (const char* name : {"position", "rotation", "scale", "color"}) header += std::string("property uint packed_") + name + "\n";
  header += "element sh " + std::to_string(splats) + "\n";
  for (int i = 0; i < 9; ++i) header += "property uchar f_rest_" + std::to_string(i) + "\n";
  header += "end_header\n";
  return {Bytes(header.begin(), header.end()), header.size() + 72 * chunks + (16 + 9) * splats};
}

// A zip's entries where they are and its central directory and end record `at` bytes in, the
// directory's offset moved to match: a hole between what the directory lists and the directory.
inline std::vector<Piece> zipWithHoleBeforeDirectory(const Bytes& zip, std::uint64_t at) {
  const std::size_t end = zip.size() - 22;  // an end record without a comment
  const std::uint32_t directory = zip[end + 16] | zip[end + 17] << 8 | zip[end + 18] << 16 |
                                  static_cast<std::uint32_t>(zip[end + 19]) << 24;
  Bytes tail(zip.begin() + directory, zip.end());
  for (int i = 0; i < 4; ++i) tail[tail.size() - 6 + i] = static_cast<std::uint8_t>(at >> (8 * i));
  return {{0, Bytes(zip.begin(), zip.begin() + directory)}, {at, std::move(tail)}};
}

// An SH sidecar header for `points` points of degree 1, which the renderer takes.
inline Bytes shSidecarHeader(std::uint32_t points) {
  Bytes header(20, 0);
  const std::uint32_t fields[5] = {0x53484231u, 1, 1, points, 3};
  for (int f = 0; f < 5; ++f) {
    for (int i = 0; i < 4; ++i) header[4 * f + i] = static_cast<std::uint8_t>(fields[f] >> (8 * i));
  }
  return header;
}

}  // namespace nimbrel::bombs
