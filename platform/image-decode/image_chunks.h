// The one walk over a PNG's chunks and the one over a WebP's, for every reader of them (the header
// probe, the metadata a packed image keeps, the EXIF orientation in a file or in memory): each reads
// a chunk's header where it lies, its length and type, and steps past its data, so a colour profile
// of megabytes costs the walk a few bytes, and every reader agrees where a chunk ends.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/head-read/head_source.h"

namespace imagedecode {

// What the walk met next from where it stood.
struct ChunkStep {
  enum class Kind {
    chunk,     // a chunk whose data (and a PNG chunk's checksum) lie within the file
    runsPast,  // a chunk whose header lies within the file but whose data or checksum run past its end
    fileEnds,  // the file ends before the next chunk's header, or its header could not be read
  };
  Kind kind = Kind::fileEnds;
  std::array<char, 4> type{};      // for chunk and runsPast
  std::uint64_t at = 0;            // where its header starts
  std::uint64_t payload = 0;       // where its data start
  std::uint64_t payloadBytes = 0;  // as its header declares them
  // The whole chunk: header, data and a PNG's checksum or a WebP's padding to an even count.
  std::uint64_t wholeBytes = 0;

  bool is(std::string_view name) const { return std::string_view(type.data(), type.size()) == name; }
};

namespace chunkwalk {

inline std::uint64_t be32(std::string_view b) {
  return std::uint64_t{static_cast<unsigned char>(b[0])} << 24 | std::uint64_t{static_cast<unsigned char>(b[1])} << 16 |
         std::uint64_t{static_cast<unsigned char>(b[2])} << 8 | static_cast<unsigned char>(b[3]);
}

inline std::uint64_t le32(std::string_view b) {
  return std::uint64_t{static_cast<unsigned char>(b[3])} << 24 | std::uint64_t{static_cast<unsigned char>(b[2])} << 16 |
         std::uint64_t{static_cast<unsigned char>(b[1])} << 8 | static_cast<unsigned char>(b[0]);
}

// The header at `pos` sorted: `typeAt` and `lengthAt` place its fields in its 8 bytes, `trailer` and
// `padded` what follows its data. `pos` is left past the chunk, or at the file's end when it runs past.
template <typename Bytes, typename Length>
ChunkStep step(Bytes& bytes, std::uint64_t& pos, std::size_t typeAt, std::size_t lengthAt, Length length,
               std::uint64_t trailer, bool padded) {
  const std::uint64_t size = bytes.size();
  if (pos > size || size - pos < 8) return ChunkStep{.at = pos};
  const std::string_view header = bytes.at(pos, 8);
  if (header.size() < 8) return ChunkStep{.at = pos};
  ChunkStep met{.kind = ChunkStep::Kind::chunk, .at = pos, .payload = pos + 8, .payloadBytes = length(header.substr(lengthAt, 4))};
  for (std::size_t i = 0; i < 4; ++i) met.type[i] = header[typeAt + i];
  met.wholeBytes = 8 + met.payloadBytes + trailer + (padded ? met.payloadBytes & 1 : 0);
  if (met.payloadBytes + trailer > size - met.payload) {
    met.kind = ChunkStep::Kind::runsPast;
    pos = size;
    return met;
  }
  pos += met.wholeBytes;
  return met;
}

}  // namespace chunkwalk

// The next PNG chunk from `pos` (8, after the signature, to begin): length (big-endian), type, data
// and a 4-byte checksum, which must lie within the file too. `pos` is left past the chunk.
//
// `Bytes` gives size() and at(offset, count), the `count` bytes from `offset` (fewer where they
// cannot be read): the header probe reads through its bounded window, readers of a file through a
// view of it, readers in memory through ChunkBytesInMemory.
template <typename Bytes>
ChunkStep nextPngChunk(Bytes& bytes, std::uint64_t& pos) {
  return chunkwalk::step(bytes, pos, 4, 0, chunkwalk::be32, 4, false);
}

// The next WebP chunk from `pos` (12, after "RIFF", its size and "WEBP", to begin): type, length
// (little-endian) and data, padded to an even count (the padding may be missing at the file's end).
template <typename Bytes>
ChunkStep nextWebpChunk(Bytes& bytes, std::uint64_t& pos) {
  return chunkwalk::step(bytes, pos, 0, 4, chunkwalk::le32, 0, true);
}

// A whole file in memory as the walks read it.
struct ChunkBytesInMemory {
  std::string_view bytes;
  std::uint64_t size() const { return bytes.size(); }
  std::string_view at(std::uint64_t offset, std::uint64_t count) const { return bytes.substr(offset, count); }
};

// A file read through a head source as the walks read it: each chunk header read where it lies,
// and the bytes read counted, so a caller can bound its walk as the header probe bounds its own.
struct ChunkBytesInSource {
  headread::HeadSource& source;
  std::uint64_t readBytes = 0;
  std::array<char, 8> buffer{};

  std::uint64_t size() const { return source.fileBytes(); }
  // At most the 8 bytes of a chunk header.
  std::string_view at(std::uint64_t offset, std::uint64_t count) {
    const std::size_t got = source.read(offset, std::span(buffer.data(), std::min<std::size_t>(count, buffer.size())));
    readBytes += got;
    return {buffer.data(), got};
  }
};

}  // namespace imagedecode
