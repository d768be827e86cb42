// Test and benchmark support: builds RAD files from plain values with the writers' encoders, and
// lets a test shape every JSON key and block by hand to reach each reader error.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

struct RADTestProperty {
  std::string property;
  std::string encoding;
  std::vector<std::uint8_t> raw;  // the encoded, uncompressed block
  bool gz = true;
  std::optional<std::string> compression;           // overrides the "compression" value
  std::optional<std::vector<std::uint8_t>> stored;  // stored bytes used verbatim
  std::optional<float> min;
  std::optional<float> max;
  std::optional<std::int64_t> offset;  // overrides the computed offset
  std::optional<std::int64_t> bytes;   // overrides the stored length in the JSON
};

struct RADTestChunk {
  nlohmann::json header = nlohmann::json::object();  // version, base, count...; properties added
  std::vector<RADTestProperty> properties;
  std::optional<std::uint64_t> payloadLength;  // overrides the u64 before the payload
};

struct RADTestFile {
  nlohmann::json meta = nlohmann::json::object();  // version, type, count...; chunks added
  std::vector<RADTestChunk> chunks;
};

RADTestProperty radTestProperty(std::string property, std::string encoding,
                                std::vector<std::uint8_t> raw, std::optional<float> min = {},
                                std::optional<float> max = {});

// Plain per-splat values as the writers take them.
struct RADTestSplats {
  std::int64_t count = 0;
  std::vector<float> centers, scales, rotations, colors, opacities;  // 3, 3, 4 (x,y,z,w), 3, 1
  std::array<std::vector<float>, 3> sh;  // 9, 15, 21 per splat; empty when absent
  std::vector<std::uint16_t> childCounts;  // empty: no tree
  std::vector<std::uint32_t> childStarts;
};

// Deterministic values inside the writers' ranges; a valid tree (node i's children after it).
RADTestSplats makeTestSplats(std::int64_t count, int shDegree, bool tree, std::uint32_t seed);

// The writers' encodings for splats [base, base + count): f32_lebytes centres, r8 alpha (max 2
// with a tree), r8_delta rgb in 0..1, ln_0r8 scales in -12..9, oct88r8, s8 bands with max 1,
// u16/u32 tree fields.
std::vector<RADTestProperty> encodeTestChunkProperties(const RADTestSplats& splats, std::int64_t base,
                                                       std::int64_t count);

// A whole file with chunks of `chunkSize` splats.
RADTestFile makeTestFile(const RADTestSplats& splats, std::int64_t chunkSize);

std::vector<std::uint8_t> assembleRADFile(const RADTestFile& file);

}  // namespace nimbrel
