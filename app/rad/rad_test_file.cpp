/*
 * Builds RAD files in memory in three stages: random splat values, then encoded property blocks
 * grouped into chunks, then the final bytes. The middle stage is plain data that a test may alter
 * before assembly, and assembly prefers such overrides to the values it would compute. Whether a
 * tree exists is carried by childCounts being non-empty, and the SH degree by which bands hold
 * values. Splat values lie in flat arrays, so a chunk is cut out by multiplying splat indices by
 * the values per splat.
 */
#include "app/rad/rad_test_file.h"

#include <cmath>
#include <random>

#include "app/rad/rad_codec.h"
#include "app/rad/raw_deflate.h"

namespace nimbrel {

namespace {

// Appends zeros up to the next multiple of 8: 13 bytes grow to 16, while 16 stay as they are.
void pad8(std::vector<std::uint8_t>& out) {
  while (out.size() % 8 != 0) out.push_back(0);
}

// base and count are in splats and c is the number of values per splat: base 2, count 3, c 3
// copies elements 6 to 14. The vector must hold at least (base + count) * c values.
template <typename T>
std::vector<T> slice(const std::vector<T>& v, std::int64_t base, std::int64_t count, int c) {
  return {v.begin() + base * c, v.begin() + (base + count) * c};
}

}  // namespace

// Leaves gz at true and the overrides unset, so assembly compresses the block and computes its
// offset and length.
RADTestProperty radTestProperty(std::string property, std::string encoding,
                                std::vector<std::uint8_t> raw, std::optional<float> min,
                                std::optional<float> max) {
  RADTestProperty p;
  p.property = std::move(property);
  p.encoding = std::move(encoding);
  p.raw = std::move(raw);
  p.min = min;
  p.max = max;
  return p;
}

// The order of the random draws is part of the result: an extra draw shifts the values after it
// for the same seed. SH values are drawn last, so the other values do not depend on shDegree,
// which may be at most 3.
RADTestSplats makeTestSplats(std::int64_t count, int shDegree, bool tree, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<float> sym(-1.0f, 1.0f);
  RADTestSplats s;
  s.count = count;
  for (std::int64_t i = 0; i < count; ++i) {
    for (int k = 0; k < 3; ++k) s.centers.push_back(sym(rng) * 50.0f);
    // The exponent runs from -6 to 2, inside the -12..9 log range that the scales are encoded
    // with.
    for (int k = 0; k < 3; ++k) s.scales.push_back(std::exp(sym(rng) * 4.0f - 2.0f));
    float q[4] = {sym(rng), sym(rng), sym(rng), sym(rng)};
    // The small addend keeps the division defined if all four draws are zero.
    const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]) + 1e-6f;
    for (float& v : q) s.rotations.push_back(v / len);
    for (int k = 0; k < 3; ++k) s.colors.push_back(unit(rng));
    s.opacities.push_back(unit(rng));
  }
  const std::array<int, 3> bandValues{9, 15, 21};
  for (int band = 0; band < shDegree; ++band) {
    for (std::int64_t i = 0; i < count * bandValues[static_cast<std::size_t>(band)]; ++i) {
      s.sh[static_cast<std::size_t>(band)].push_back(sym(rng) * 0.9f);
    }
  }
  if (tree) {
    // Node i has children 2i+1 and 2i+2 where they exist (a heap-shaped binary tree).
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t first = 2 * i + 1;
      // Clamps to the children that exist. With 6 splats, node 2 starts at 5 and gets min(2, 1) =
      // 1 child; node 3 would start at 7, so the -1 becomes 0 and its start is stored as 0.
      const std::int64_t n = std::max<std::int64_t>(0, std::min<std::int64_t>(2, count - first));
      s.childCounts.push_back(static_cast<std::uint16_t>(n));
      s.childStarts.push_back(n > 0 ? static_cast<std::uint32_t>(first) : 0);
    }
  }
  return s;
}

std::vector<RADTestProperty> encodeTestChunkProperties(const RADTestSplats& s, std::int64_t base,
                                                       std::int64_t n) {
  std::vector<RADTestProperty> props;
  const bool tree = !s.childCounts.empty();
  props.push_back(radTestProperty("center", "f32_lebytes", encodeF32LeBytes(slice(s.centers, base, n, 3), 3, n)));
  // The wider maximum with a tree changes the encoded range, not the generated opacities, which
  // stay in 0..1. The same maximum must go to the encoder and into the property.
  const float alphaMax = tree ? 2.0f : 1.0f;
  props.push_back(radTestProperty("alpha", "r8", encodeR8(slice(s.opacities, base, n, 1), 1, n, 0.0f, alphaMax),
                                  0.0f, alphaMax));
  props.push_back(radTestProperty("rgb", "r8_delta", encodeR8Delta(slice(s.colors, base, n, 3), 3, n, 0.0f, 1.0f),
                                  0.0f, 1.0f));
  props.push_back(radTestProperty("scales", "ln_0r8", encodeLn0R8(slice(s.scales, base, n, 3), 3, n, -12.0f, 9.0f),
                                  -12.0f, 9.0f));
  props.push_back(radTestProperty("orientation", "oct88r8", encodeOct88R8(slice(s.rotations, base, n, 4), n)));
  const std::array<int, 3> bandValues{9, 15, 21};
  for (std::size_t band = 0; band < 3; ++band) {
    if (s.sh[band].empty()) continue;
    const int c = bandValues[band];
    props.push_back(radTestProperty("sh" + std::to_string(band + 1), "s8",
                                    encodeS8(slice(s.sh[band], base, n, c), c, n, 1.0f), -1.0f, 1.0f));
  }
  if (tree) {
    props.push_back(radTestProperty("child_count", "u16", encodeU16(slice(s.childCounts, base, n, 1), 1, n)));
    // The starts are copied unchanged, so they remain indices into the whole file, not into the
    // chunk.
    props.push_back(radTestProperty("child_start", "u32", encodeU32(slice(s.childStarts, base, n, 1), 1, n)));
  }
  return props;
}

// chunkSize must be positive, or the loop over base would not advance. Ten splats in chunks of 4
// give bases 0, 4 and 8 with counts 4, 4 and 2.
RADTestFile makeTestFile(const RADTestSplats& splats, std::int64_t chunkSize) {
  RADTestFile file;
  const bool tree = !splats.childCounts.empty();
  int maxSh = 0;
  for (int band = 0; band < 3; ++band) {
    if (!splats.sh[static_cast<std::size_t>(band)].empty()) maxSh = band + 1;
  }
  file.meta = {{"version", 1}, {"type", "gsplat"}, {"count", splats.count}, {"maxSh", maxSh},
               {"chunkSize", chunkSize}};
  if (tree) file.meta["lodTree"] = true;
  for (std::int64_t base = 0; base < splats.count; base += chunkSize) {
    const std::int64_t n = std::min(chunkSize, splats.count - base);
    RADTestChunk chunk;
    chunk.header = {{"version", 1}, {"base", base}, {"count", n}, {"maxSh", maxSh}};
    chunk.properties = encodeTestChunkProperties(splats, base, n);
    file.chunks.push_back(std::move(chunk));
  }
  return file;
}

// Lays out the chunks first, because the metadata JSON lists their offsets and sizes. Those
// offsets count from the start of the chunk area, so the length of the metadata does not affect
// them.
std::vector<std::uint8_t> assembleRADFile(const RADTestFile& file) {
  std::vector<std::uint8_t> chunkArea;
  nlohmann::json entries = nlohmann::json::array();
  for (const RADTestChunk& chunk : file.chunks) {
    std::vector<std::uint8_t> payload;
    nlohmann::json props = nlohmann::json::array();
    for (const RADTestProperty& p : chunk.properties) {
      std::vector<std::uint8_t> stored;
      // Verbatim bytes win over compression, and gz wins over raw.
      if (p.stored) stored = *p.stored;
      else if (p.gz) stored = rawDeflate(p.raw, 1).bytes;
      else stored = p.raw;
      // The offset is taken before the block is appended. Overrides change what the JSON claims,
      // not where the bytes go. The length excludes padding: a 13-byte block at 0 is listed with
      // 13, and the next one starts at 16.
      nlohmann::json entry = {{"offset", p.offset.value_or(static_cast<std::int64_t>(payload.size()))},
                              {"bytes", p.bytes.value_or(static_cast<std::int64_t>(stored.size()))},
                              {"property", p.property},
                              {"encoding", p.encoding}};
      if (p.compression) entry["compression"] = *p.compression;
      else if (p.gz) entry["compression"] = "gz";
      if (p.min) entry["min"] = *p.min;
      if (p.max) entry["max"] = *p.max;
      props.push_back(entry);
      payload.insert(payload.end(), stored.begin(), stored.end());
      pad8(payload);
    }
    nlohmann::json header = chunk.header;
    // A header that already has these keys keeps them, so a test can supply wrong ones. The
    // computed payloadBytes includes the padding after the last block.
    if (!header.contains("properties")) header["properties"] = props;
    if (!header.contains("payloadBytes")) header["payloadBytes"] = payload.size();
    const std::string json = header.dump();
    std::vector<std::uint8_t> bytes;
    appendUInt32LE(kRADChunkMagic, bytes);
    // The length field holds the JSON size without padding. With 53 bytes of JSON, 8 + 53 = 61 is
    // padded to 64, the u64 length fills 64 to 71 and the payload starts at 72.
    appendUInt32LE(static_cast<std::uint32_t>(json.size()), bytes);
    bytes.insert(bytes.end(), json.begin(), json.end());
    pad8(bytes);
    appendUInt64LE(chunk.payloadLength.value_or(payload.size()), bytes);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // Covers the whole chunk from its magic to the padded payload. That size is a multiple of 8,
    // so chunks follow one another without further padding.
    entries.push_back({{"offset", chunkArea.size()}, {"bytes", bytes.size()}});
    chunkArea.insert(chunkArea.end(), bytes.begin(), bytes.end());
  }
  nlohmann::json meta = file.meta;
  if (!meta.contains("chunks")) meta["chunks"] = entries;
  const std::string json = meta.dump();
  std::vector<std::uint8_t> out;
  appendUInt32LE(kRADFileMagic, out);
  appendUInt32LE(static_cast<std::uint32_t>(json.size()), out);
  out.insert(out.end(), json.begin(), json.end());
  pad8(out);
  out.insert(out.end(), chunkArea.begin(), chunkArea.end());
  return out;
}

}  // namespace nimbrel
