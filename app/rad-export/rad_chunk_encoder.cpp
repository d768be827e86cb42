/*
 * Turns a run of splats into the bytes of one chunk. Each encodeChunk overload copies rows base to
 * base + count of its source into flat scratch arrays, and all of them finish in
 * encodeGatheredChunk, which encodes, compresses and assembles. Scratch arrays are reused from
 * chunk to chunk and may be longer than the present one, so lengths come from the job and not from
 * the vectors. One scratch therefore serves one chunk at a time. Refused input or a failed
 * compression leaves by exception, without partial bytes.
 */
#include "app/rad-export/rad_chunk_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/rad-export/rad_export_errors.h"
#include "app/rad/rad_codec.h"
#include "app/rad/raw_deflate.h"

namespace nimbrel {

namespace {


// A scratch array shorter than needed is replaced by a zero-filled one; a longer one is reused.
template <typename T>
T* ensure(std::vector<T>& v, std::size_t n) {
  // Growing replaces the storage, so a pointer taken earlier from the same vector is dead. A
  // reused array still holds the previous chunk's values, which the caller has to overwrite.
  if (v.size() < n) v.assign(n, T{});
  return v.data();
}

// `band` counts from zero: 0 is sh1. Whatever is neither 0 nor 1 lands on sh3, so callers stop at
// 2.
std::vector<float>& bandScratch(RADMaker::ChunkScratch& s, int band) {
  return band == 0 ? s.sh1 : band == 1 ? s.sh2 : s.sh3;
}

// `record` is completed in two steps: compress fills in the encoding, and encodeGatheredChunk adds
// offset and size once the sizes of the earlier payloads are known.
struct EncodedProperty {
  nlohmann::json record;
  std::vector<std::uint8_t> compressed;
};

// The min and max keys appear only when passed, for encodings that need a range to be undone.
// Widening a float to double is exact, so the JSON number stands for the very range used in
// encoding.
EncodedProperty compress(const char* property, const char* encoding,
                         const std::vector<std::uint8_t>& raw, std::optional<float> min = {},
                         std::optional<float> max = {}) {
  RawDeflateResult deflated = rawDeflate(raw, 1);
  if (deflated.status != RawDeflateStatus::ok) {
    throw RADMakerError::compressionFailed(rawDeflateFailureText(deflated));
  }
  EncodedProperty p;
  p.record = {{"property", property}, {"encoding", encoding}, {"compression", "gz"}};
  if (min) p.record["min"] = static_cast<double>(*min);
  if (max) p.record["max"] = static_cast<double>(*max);
  p.compressed = std::move(deflated.bytes);
  return p;
}

// Pads by the length of the whole buffer, so alignment is counted from the start of the chunk.
void padTo8(std::vector<std::uint8_t>& out) {
  while (out.size() % 8 != 0) out.push_back(0);
}

// Looks at the first n values only, because a reused array may hold leftovers of a larger chunk
// behind them.
bool allFinite(const std::vector<float>& values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

}  // namespace

// An SH bound is written just for the bands present: maxSh 2 gives sh1Max and sh2Max but no
// sh3Max.
nlohmann::json splatEncodingJSON(const RADEncodingConfig& c, int maxSh, bool lodTree) {
  nlohmann::json e = {{"rgbMin", static_cast<double>(c.rgbMin)},
                      {"rgbMax", static_cast<double>(c.rgbMax)},
                      {"lnScaleMin", static_cast<double>(c.lnScaleMin)},
                      {"lnScaleMax", static_cast<double>(c.lnScaleMax)},
                      {"lodOpacity", lodTree}};
  if (maxSh >= 1) e["sh1Max"] = static_cast<double>(c.sh1Max);
  if (maxSh >= 2) e["sh2Max"] = static_cast<double>(c.sh2Max);
  if (maxSh >= 3) e["sh3Max"] = static_cast<double>(c.sh3Max);
  return e;
}

// All seven ranges are tested whatever bands the scene has, so an infinite sh3Max is refused even
// without SH. The order of the table decides which name is reported.
std::string nonFiniteRangeText(const RADEncodingConfig& c) {
  const std::pair<const char*, float> ranges[] = {
      {"rgbMin", c.rgbMin},         {"rgbMax", c.rgbMax}, {"lnScaleMin", c.lnScaleMin},
      {"lnScaleMax", c.lnScaleMax}, {"sh1Max", c.sh1Max}, {"sh2Max", c.sh2Max},
      {"sh3Max", c.sh3Max}};
  for (const auto& [name, value] : ranges) {
    if (!std::isfinite(value)) return std::string("Encoding range ") + name + " is not a finite number.";
  }
  return {};
}

// The JSON stands before the payloads yet lists their sizes, so all properties are compressed
// first, then given offsets, and only then written. The order of `properties` fixes both the list
// and the payload order.
std::vector<std::uint8_t> encodeGatheredChunk(const RADChunkJob& job, RADMaker::ChunkScratch& s) {
  // RADChunkJob starts with a null config; the caller must set it before encoding.
  const RADEncodingConfig& c = *job.config;
  const std::int64_t n = job.count;
  // Finite input can still merge into an infinite or NaN node (squares of far-apart centres
  // overflow a float); a file holding such a node would decode as garbage, so none is written.
  const auto count = static_cast<std::size_t>(n);
  bool finite = allFinite(s.center, 3 * count) && allFinite(s.alpha, count) &&
                allFinite(s.rgb, 3 * count) && allFinite(s.scales, 3 * count) &&
                allFinite(s.quats, 4 * count);
  // Bands above maxSh are left out: their scratch may be empty or hold old values.
  for (int b = 0; finite && b < 3 && b < job.maxSh; ++b) {
    finite = allFinite(bandScratch(s, b), kRADSHBandValues[b] * count);
  }
  if (!finite) throw RADMakerError::invalidInput(kRADNonFiniteNodeText);
  std::vector<EncodedProperty> properties;
  properties.push_back(compress("center", "f32_lebytes", encodeF32LeBytes(s.center, 3, n)));
  // Half floats carry opacities above one as they are and need no range. Otherwise the range is
  // fixed at 0 to 1, or 0 to 2 for a tree, and recorded with the property.
  if (c.opacityAboveOne) {
    properties.push_back(compress("alpha", "f16", encodeF16(s.alpha, 1, n)));
  } else {
    const float max = job.lodTree ? 2.0f : 1.0f;
    properties.push_back(compress("alpha", "r8", encodeR8(s.alpha, 1, n, 0.0f, max), 0.0f, max));
  }
  properties.push_back(compress("rgb", "r8_delta", encodeR8Delta(s.rgb, 3, n, c.rgbMin, c.rgbMax),
                                c.rgbMin, c.rgbMax));
  properties.push_back(compress("scales", "ln_0r8",
                                encodeLn0R8(s.scales, 3, n, c.lnScaleMin, c.lnScaleMax),
                                c.lnScaleMin, c.lnScaleMax));
  properties.push_back(compress("orientation", "oct88r8", encodeOct88R8(s.quats, n)));
  const std::array<float, 3> bounds{c.sh1Max, c.sh2Max, c.sh3Max};
  static constexpr const char* kBandNames[3] = {"sh1", "sh2", "sh3"};
  // The b < 3 test keeps the three-entry tables in bounds even if maxSh is larger.
  for (int b = 0; b < 3 && b < job.maxSh; ++b) {
    properties.push_back(compress(kBandNames[b], "s8",
                                  encodeS8(bandScratch(s, b), kRADSHBandValues[b], n, bounds[b]),
                                  -bounds[b], bounds[b]));
  }
  if (job.lodTree) {
    properties.push_back(compress("child_count", "u16", encodeU16(s.childCount, 1, n)));
    properties.push_back(compress("child_start", "u32", encodeU32(s.childStart, 1, n)));
  }

  std::uint64_t offset = 0;
  nlohmann::json list = nlohmann::json::array();
  for (EncodedProperty& p : properties) {
    p.record["offset"] = offset;
    p.record["bytes"] = p.compressed.size();
    // Rounds up to a multiple of 8 while "bytes" keeps the true length. Sizes 13 and 8 get offsets
    // 0 and 16, and the total becomes 24.
    offset += (p.compressed.size() + 7) / 8 * 8;
    list.push_back(std::move(p.record));
  }
  nlohmann::json meta = {{"version", 1},
                         {"base", job.base},
                         {"count", n},
                         {"payloadBytes", offset},
                         {"maxSh", job.maxSh},
                         {"splatEncoding", splatEncodingJSON(c, job.maxSh, job.lodTree)},
                         {"properties", std::move(list)}};
  if (job.lodTree) meta["lodTree"] = true;
  const std::string text = meta.dump();

  std::vector<std::uint8_t> out;
  // 16 covers the magic, the JSON length and the 8-byte payload length; the last 8 leaves room for
  // up to 7 bytes of padding after the JSON.
  out.reserve(16 + text.size() + offset + 8);
  appendUInt32LE(kRADChunkMagic, out);
  // This is the length before padding, so a reader has to round up. With 500 bytes of JSON the
  // text ends at 508, padding runs to 512, and the payloads begin at 520.
  appendUInt32LE(static_cast<std::uint32_t>(text.size()), out);
  out.insert(out.end(), text.begin(), text.end());
  padTo8(out);
  appendUInt64LE(offset, out);
  // The payloads start at a multiple of 8, so padding by total length lands on the offsets
  // computed above, which count from the first payload.
  for (const EncodedProperty& p : properties) {
    out.insert(out.end(), p.compressed.begin(), p.compressed.end());
    padTo8(out);
  }
  return out;
}

namespace {

// `base` and `count` are in splats, `per` in values per splat: base 10, count 4, per 3 copies 12
// values starting at value 30. The source must reach (base + count) * per values.
template <typename T>
void copyBlock(std::vector<T>& dst, const T* src, std::int64_t base, std::int64_t count, int per) {
  std::memcpy(ensure(dst, static_cast<std::size_t>(count * per)), src + base * per,
              sizeof(T) * static_cast<std::size_t>(count * per));
}

}  // namespace

std::vector<std::uint8_t> encodeChunk(const RADNativeSH0Buffers& source, const RADChunkJob& job,
                                      RADMaker::ChunkScratch& s) {
  const RadLodOutput& r = source.raw;
  if (!r.center_xyz || !r.opacity || !r.rgb_xyz || !r.scale_xyz || !r.quat_xyzw) {
    throw RADMakerError::invalidInput("Native SH0 buffers are missing core pointers.");
  }
  copyBlock(s.center, r.center_xyz, job.base, job.count, 3);
  copyBlock(s.alpha, r.opacity, job.base, job.count, 1);
  copyBlock(s.rgb, r.rgb_xyz, job.base, job.count, 3);
  copyBlock(s.scales, r.scale_xyz, job.base, job.count, 3);
  copyBlock(s.quats, r.quat_xyzw, job.base, job.count, 4);
  const std::array<const float*, 3> bands{r.sh1, r.sh2, r.sh3};
  // Only the bands the job asks for must exist; a null sh3 is fine with maxSh 2.
  for (int b = 0; b < 3 && b < job.maxSh; ++b) {
    if (!bands[b]) {
      throw RADMakerError::invalidInput("Native scene is missing sh" + std::to_string(b + 1) +
                                        " pointer.");
    }
    copyBlock(bandScratch(s, b), bands[b], job.base, job.count, kRADSHBandValues[b]);
  }
  if (job.lodTree) {
    if (!r.child_count_u16 || !r.child_start_u32) {
      throw RADMakerError::invalidInput("Native SH0 buffers are missing LOD pointers.");
    }
    copyBlock(s.childCount, r.child_count_u16, job.base, job.count, 1);
    copyBlock(s.childStart, r.child_start_u32, job.base, job.count, 1);
  }
  return encodeGatheredChunk(job, s);
}

std::vector<std::uint8_t> encodeChunk(const RADOwnedSH0ArrayScene& source, const RADChunkJob& job,
                                      RADMaker::ChunkScratch& s) {
  copyBlock(s.center, source.center.data(), job.base, job.count, 3);
  copyBlock(s.alpha, source.opacity.data(), job.base, job.count, 1);
  copyBlock(s.rgb, source.rgb.data(), job.base, job.count, 3);
  copyBlock(s.scales, source.scale.data(), job.base, job.count, 3);
  copyBlock(s.quats, source.quat.data(), job.base, job.count, 4);
  // This source has no SH arrays to gather, so a job with SH is refused instead of encoding what
  // an earlier chunk left in the scratch.
  if (job.maxSh >= 1) throw RADMakerError::invalidInput("Owned SH0 scene does not carry SH buffers.");
  if (job.lodTree) {
    if (!source.childCount || !source.childStart) {
      throw RADMakerError::invalidInput("Owned SH0 scene is missing LOD child buffers.");
    }
    copyBlock(s.childCount, source.childCount->data(), job.base, job.count, 1);
    copyBlock(s.childStart, source.childStart->data(), job.base, job.count, 1);
  }
  return encodeGatheredChunk(job, s);
}

// Takes splats stored as records and spreads their fields over the flat arrays, one row per splat.
std::vector<std::uint8_t> encodeChunk(std::span<const RADInputSplat> source, const RADChunkJob& job,
                                      RADMaker::ChunkScratch& s) {
  const auto n = static_cast<std::size_t>(job.count);
  float* center = ensure(s.center, 3 * n);
  float* alpha = ensure(s.alpha, n);
  float* rgb = ensure(s.rgb, 3 * n);
  float* scales = ensure(s.scales, 3 * n);
  float* quats = ensure(s.quats, 4 * n);
  std::array<float*, 3> bands{};
  for (int b = 0; b < 3 && b < job.maxSh; ++b) {
    bands[b] = ensure(bandScratch(s, b), kRADSHBandValues[b] * n);
    // Needed for reused arrays: a record with an empty band is skipped below and would otherwise
    // show the previous chunk's coefficients. It reads as zeros instead.
    std::fill_n(bands[b], kRADSHBandValues[b] * n, 0.0f);
  }
  std::uint16_t* childCount = job.lodTree ? ensure(s.childCount, n) : nullptr;
  std::uint32_t* childStart = job.lodTree ? ensure(s.childStart, n) : nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const RADInputSplat& r = source[job.base + i];
    std::copy_n(r.center.begin(), 3, center + 3 * i);
    alpha[i] = r.opacity;
    std::copy_n(r.rgb.begin(), 3, rgb + 3 * i);
    std::copy_n(r.scale.begin(), 3, scales + 3 * i);
    std::copy_n(r.quat.begin(), 4, quats + 4 * i);
    const std::array<const std::vector<float>*, 3> recordBands{&r.sh1, &r.sh2, &r.sh3};
    for (int b = 0; b < 3 && b < job.maxSh; ++b) {
      // A band that is not empty must hold at least kRADSHBandValues[b] values, since that many
      // are read.
      if (!recordBands[b]->empty()) std::copy_n(recordBands[b]->begin(), kRADSHBandValues[b], bands[b] + kRADSHBandValues[b] * i);
    }
    if (job.lodTree) {
      // Clamped before narrowing: 70000 becomes 65535, where a bare cast would wrap to 4464.
      // Missing and negative values become 0.
      childCount[i] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(r.childCount.value_or(0), 0, 65535));
      childStart[i] =
          static_cast<std::uint32_t>(std::clamp<std::int64_t>(r.childStart.value_or(0), 0, 4294967295));
    }
  }
  return encodeGatheredChunk(job, s);
}

}  // namespace nimbrel
