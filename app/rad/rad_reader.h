// Reading a RAD file held whole in memory: the header with its metadata, and the decode of every
// chunk into the renderer's splat records, SH coefficients and, on request, LOD nodes.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "app/rad/rad_chunk_values.h"
#include "app/rad/rad_codec.h"
#include "app/platform/errors/platform_error.h"
#include "app/rad/rad_records.h"
#include "app/splat/splat_records.h"
#include "platform/head-read/head_prefix.h"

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

// What a RAD file's head says: its metadata (readRADHeader), where its chunk area starts, and the
// leading bytes the whole-file decode looks at: through the end of the farthest chunk the metadata
// lists. A source shorter than these is cut short, though the chunks before its end read whole.
struct RADMetadataRead {
  RADMeta meta;
  std::int64_t chunksStart = 0;
  std::uint64_t declaredBytes = 0;
};

// The bounds on the prefix a RAD head is read from: one read of 64 KiB holds most metadata; the
// metadata the fixed header counts is read whatever its length, as far as the file goes (the paged
// road bounds it by its own prefixes, readRADMetadata).
inline constexpr headread::HeadBounds kRADHeadBounds{64 * 1024, UINT64_MAX};

// The head of a RAD file (headread::HeadAnswer), read as a prefix grown within kRADHeadBounds while
// it ends before the metadata the fixed header counts: its metadata, or a refusal with
// readRADHeader's words, whose error itself `error` receives when given (a domain and code the
// caller passes on), a file ending before its metadata included. From a source
// holding only the file's first bytes, the bytes in all to hold where the metadata lies past them.
headread::HeadAnswer<RADMetadataRead> answerRADHead(headread::HeadSource& file, std::exception_ptr* error = nullptr);

// The leading bytes the whole-file decode looks at (a DeclaredBytes head reader, app/formats'
// FileBytes): answerRADHead's declared bytes, or its refusal: the decode refuses the file from the
// bytes the head read.
headread::HeadAnswer<std::uint64_t> radDeclaredBytes(headread::HeadSource& file);

// A file that holds fewer bytes than its head declares (RADMetadataRead::declaredBytes) is cut
// short, however much of it reads: code 15, "RAD: chunk out of range: " and the words every splat
// reader gives such a file ("the file is cut short: its header declares N bytes, the file holds M").
PlatformError radCutShortError(std::uint64_t declaredBytes, std::uint64_t fileBytes);
// The same check on a head read and the file's length, made before any chunk is read.
void checkRADFileHolds(const RADMetadataRead& head, std::int64_t fileBytes);
// An empty file or source: code 12, "RAD: failed to read metadata: the file is empty", whichever
// reader meets it first.
PlatformError radEmptyFileError();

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
