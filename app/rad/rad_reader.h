// Reading a RAD file held whole in memory: the header with its metadata, and the decode of every
// chunk into the renderer's splat records, SH coefficients and, on request, LOD nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/rad/rad_chunk_values.h"
#include "app/rad/rad_codec.h"
#include "app/rad/rad_records.h"
#include "app/splat/splat_records.h"

namespace nimbrel {

struct RADDecodedScene {
  std::vector<Splat> splats;
  int shDegree = 0;
  std::optional<std::vector<float>> shCoefficients;  // N x 3((d+1)^2-1) when shDegree >= 1
  std::optional<std::vector<CompactLodNode>> lodNodes;
  // Splats left out (empty records) for a value that is not finite (findRADNonFiniteSplats).
  std::int64_t nonFiniteSplats = 0;
};

// Checks magic, metadata length, version and type. Also refuses a splat count below 0 or beyond
// what the chunk list can hold (65,536 per entry), since readers size arrays from it, and a chunk
// list whose byte ranges overlap (checkRADChunkTable).
RADMeta readRADHeader(std::span<const std::uint8_t> file);

// The leading bytes the whole-file decode looks at, told from the file's first bytes `head` (as
// app/formats' DeclaredBytes asks: more than head.size() to be read and asked again): the fixed
// header, the metadata it counts, then through the end of the farthest chunk the metadata lists.
// A header readRADHeader refuses answers the end of its metadata: the decode refuses it there.
std::uint64_t radDeclaredBytes(std::span<const std::uint8_t> head);

// Chunks lie back to back: an entry whose bytes reach into another's, or that starts where another
// does (one chunk listed many times would pass the count check above and multiply the work), fails
// with code 15, "RAD: chunk out of range". Distinct chunks may still cover the same splats; the later one wins.
void checkRADChunkTable(const std::vector<RADChunkRange>& chunks);

// The chunk area start for a metadata length L: 8 + L rounded up to a multiple of 8.
std::int64_t radChunksStart(std::uint32_t metadataLength);

// N = min(count, splatLimit). A chunk cut by the limit is decoded for its covered part; splats no
// chunk covers get opacity 0 so they draw nothing.
RADDecodedScene decodeRADContainer(std::span<const std::uint8_t> file, std::int64_t splatLimit,
                                   bool includeLodTree);

// The scene of decoded values: packed splats, SH when the values carry any, the LOD nodes when asked.
RADDecodedScene radDecodedScene(const RADSplatValues& values, bool includeLodTree);

// The value-level result of the same decode, before packing.
RADSplatValues decodeRADContainerValues(std::span<const std::uint8_t> file,
                                        std::int64_t splatLimit, bool includeLodTree);

// One chunk's header, parsed from `readable` (the chunk's bytes, possibly followed by more of the
// file) with `chunkBytes` as the chunk's declared size.
struct RADChunkHeader {
  RADChunkMeta meta;
  std::int64_t lenPos = 0;        // offset of the u64 payload length
  std::int64_t payloadStart = 0;  // lenPos + 8
};
RADChunkHeader parseRADChunkHeader(std::span<const std::uint8_t> readable, std::int64_t chunkBytes);

// The payload length checked against the chunk's size; code 19 when it does not fit.
std::int64_t radChunkPayloadLength(std::span<const std::uint8_t> readable,
                                   const RADChunkHeader& header, std::int64_t chunkBytes);

}  // namespace nimbrel
