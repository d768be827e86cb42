// One RAD chunk from one splat source: gather into the worker's scratch, encode and deflate each
// property, lay the payloads out 8-aligned, prefix "RADC" and the chunk JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "app/rad-export/rad_maker.h"

namespace nimbrel {

struct RADChunkJob {
  std::int64_t base = 0;
  std::int64_t count = 0;
  int maxSh = 0;
  bool lodTree = false;
  const RADEncodingConfig* config = nullptr;
};

// The "splatEncoding" record: the value ranges a reader needs to decode the properties. Each chunk
// and the container header carry it, so all of them describe the ranges the same way.
nlohmann::json splatEncodingJSON(const RADEncodingConfig& config, int maxSh, bool lodTree);

// JSON has no non-finite numbers, so a range that is one must be refused rather than written as
// null: "Encoding range NAME is not a finite number." for the first such range, in the order
// rgbMin, rgbMax, lnScaleMin, lnScaleMax, sh1Max, sh2Max, sh3Max; empty when all are finite.
std::string nonFiniteRangeText(const RADEncodingConfig& config);

// The refusal of a chunk holding a value that is not finite, as merges of huge coordinates make.
inline constexpr const char* kRADNonFiniteNodeText =
    "Scene values are too large: merging them into levels of detail gives numbers that are not "
    "finite.";

// Encodes a chunk already gathered into the scratch arrays (centre, alpha, rgb, scales, quats,
// the SH bands up to job.maxSh and, for a tree, the child fields), deflating each property at
// once. Both container writers end here, so their payloads cannot drift apart.
std::vector<std::uint8_t> encodeGatheredChunk(const RADChunkJob& job, RADMaker::ChunkScratch& scratch);

std::vector<std::uint8_t> encodeChunk(const RADNativeSH0Buffers& source, const RADChunkJob& job,
                                      RADMaker::ChunkScratch& scratch);
std::vector<std::uint8_t> encodeChunk(const RADOwnedSH0ArrayScene& source, const RADChunkJob& job,
                                      RADMaker::ChunkScratch& scratch);
std::vector<std::uint8_t> encodeChunk(std::span<const RADInputSplat> source, const RADChunkJob& job,
                                      RADMaker::ChunkScratch& scratch);

}  // namespace nimbrel
