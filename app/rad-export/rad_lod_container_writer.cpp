/*
 * Turns a span of splats into the bytes of one RAD file. The ranges are resolved once over the
 * whole scene, before encoding starts, because the chunks and the container metadata all have to
 * use the same ones. Chunks are then encoded in parallel: each copies its splats into flat
 * per-property arrays in a scratch buffer and passes them to the shared encoder. The finished
 * chunks are joined with the metadata at the end.
 */
#include "app/rad-export/rad_lod_container_writer.h"

#include <tbb/info.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "app/rad-export/rad_chunk_encoder.h"
#include "app/rad-export/rad_container_assembly.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad/rad_codec.h"

namespace nimbrel {

namespace {

// The band is zero-based, so 0 means sh1. Null means the splat lacks that band, which both callers
// treat as zeros. The pointer refers into the splat itself.
const float* bandOf(const RADSplat& s, int band) {
  if (band == 0) return s.hasSH1 ? s.sh1.data() : nullptr;
  if (band == 1) return s.hasSH2 ? s.sh2.data() : nullptr;
  return s.hasSH3 ? s.sh3.data() : nullptr;
}

}  // namespace

RADEncodingConfig RADLodContainerWriter::resolveEncodingRanges(std::span<const RADSplat> splats,
                                                               int maxSh) {
  RADEncodingConfig c;
  const auto n = static_cast<std::int64_t>(splats.size());
  // This scans every splat rather than a sample, since a single opacity above 1 changes the alpha
  // encoding of the whole file.
  c.opacityAboveOne = std::any_of(splats.begin(), splats.end(),
                                  [](const RADSplat& s) { return s.opacity > 1.0f; });
  {
    // v runs over the scene's channels as one flat list: v = 7 is splat 2, channel 1.
    std::vector<float> rgb = radSampleValues(3 * n, [&](std::int64_t v) { return splats[v / 3].rgb[v % 3]; });
    const float lo = radPercentile(rgb, 0.01f);
    const float hi = radPercentile(rgb, 0.99f);
    c.rgbMin = std::min(lo, 0.0f);
    c.rgbMax = std::max(hi, 1.0f);
    // The negated comparison also catches NaN: std::min returns its first argument when that is
    // NaN, so a NaN percentile gets this far and is replaced by 0 to 1.
    if (!(c.rgbMax > c.rgbMin)) c.rgbMin = 0, c.rgbMax = 1;
  }
  {
    // Each visited splat gives up to two values, hence 2 * n. The division rounds down, so the
    // sample can reach almost twice the target.
    const std::int64_t k = std::max<std::int64_t>(1, 2 * n / kRADSampleTarget);
    std::vector<float> logs;
    for (std::int64_t i = 0; i < n; i += k) {
      std::array<float, 3> s = splats[i].scale;
      // NaN sorts last. A plain less-than would break the strict weak ordering std::sort requires.
      std::sort(s.begin(), s.end(), [](float a, float b) {
        return a < b || (!std::isnan(a) && std::isnan(b));
      });
      // Index 0, the smallest axis, is skipped, so very thin splats do not pull the lower bound
      // down: {1e-9, 0.2, 0.3} adds only ln 0.2 and ln 0.3.
      for (int a = 1; a < 3; ++a) {
        if (std::isfinite(s[a]) && s[a] > 0) logs.push_back(std::log(s[a]));
      }
    }
    const bool any = !logs.empty();
    const float lo = radPercentile(logs, 0.01f);
    const float hi = radPercentile(logs, 0.99f);
    // The sample can only widen the range -12 to 9: percentiles of -14.2 and 12.2 are kept, while
    // -3 and 1 leave the defaults.
    c.lnScaleMin = std::min(lo, -12.0f);
    c.lnScaleMax = std::max(hi, 9.0f);
    if (!any || !(c.lnScaleMax > c.lnScaleMin)) c.lnScaleMin = -12, c.lnScaleMax = 9;
  }
  std::array<float*, 3> bounds{&c.sh1Max, &c.sh2Max, &c.sh3Max};
  for (int b = 0; b < 3 && b < maxSh; ++b) {
    const int kb = kRADSHBandValues[b];
    std::vector<float> values = radSampleValues(kb * n, [&](std::int64_t v) {
      const float* band = bandOf(splats[v / kb], b);
      return band ? band[v % kb] : 0.0f;
    });
    // The bound is symmetric, so the larger magnitude wins, with a floor of 1: -82.375 and 8.625
    // give 82.375. A NaN p05 survives std::max because it comes first, and write then refuses the
    // scene.
    const float p05 = radPercentile(values, 0.05f);
    const float p95 = radPercentile(values, 0.95f);
    *bounds[b] = std::max({std::fabs(p05), std::fabs(p95), 1.0f});
  }
  return c;
}

// The caller must keep first + count within splats, and concurrent calls need separate scratch
// objects because each call overwrites its own.
std::vector<std::uint8_t> RADLodContainerWriter::encodeChunk(std::span<const RADSplat> splats,
                                                             std::int64_t first, std::int64_t count,
                                                             int maxSh, bool lodTree,
                                                             const RADEncodingConfig& ranges,
                                                             RADMaker::ChunkScratch& s) {
  const auto n = static_cast<std::size_t>(count);
  s.center.resize(3 * n);
  s.alpha.resize(n);
  s.rgb.resize(3 * n);
  s.scales.resize(3 * n);
  s.quats.resize(4 * n);
  // Reused scratch still holds the previous chunk. These arrays are zeroed because splats without
  // a band are skipped below; the resized ones are overwritten in full.
  for (int b = 0; b < 3 && b < maxSh; ++b) {
    (b == 0 ? s.sh1 : b == 1 ? s.sh2 : s.sh3).assign(kRADSHBandValues[b] * n, 0.0f);
  }
  if (lodTree) {
    s.childCount.resize(n);
    s.childStart.resize(n);
  }
  for (std::size_t i = 0; i < n; ++i) {
    // The scene-wide index makes the error messages name the splat's position in the input, not in
    // the chunk.
    const auto index = static_cast<std::size_t>(first) + i;
    const RADSplat& r = splats[index];
    std::copy_n(r.center.begin(), 3, s.center.begin() + 3 * i);
    s.alpha[i] = r.opacity;
    std::copy_n(r.rgb.begin(), 3, s.rgb.begin() + 3 * i);
    std::copy_n(r.scale.begin(), 3, s.scales.begin() + 3 * i);
    std::copy_n(r.quat.begin(), 4, s.quats.begin() + 4 * i);
    for (int b = 0; b < 3 && b < maxSh; ++b) {
      if (const float* band = bandOf(r, b)) {
        std::copy_n(band, kRADSHBandValues[b], (b == 0 ? s.sh1 : b == 1 ? s.sh2 : s.sh3).begin() + kRADSHBandValues[b] * i);
      }
    }
    if (lodTree) {
      // A clamped child count or start would silently point the tree at the wrong nodes.
      const std::int64_t childCount = std::max<std::int64_t>(r.childCount.value_or(0), 0);
      // Absent and negative fields both become 0, so only the upper limits need checking before
      // the narrowing casts.
      const std::int64_t childStart = std::max<std::int64_t>(r.childStart.value_or(0), 0);
      if (childCount > 65535) {
        throw RADArtifactError::invalidRADInput("Splat " + std::to_string(index) + " has " +
                                                std::to_string(childCount) +
                                                " children; at most 65535 can be stored.");
      }
      if (childStart > std::numeric_limits<std::uint32_t>::max()) {
        throw RADArtifactError::invalidRADInput("Splat " + std::to_string(index) +
                                                " child start " + std::to_string(childStart) +
                                                " does not fit in 32 bits.");
      }
      s.childCount[i] = static_cast<std::uint16_t>(childCount);
      s.childStart[i] = static_cast<std::uint32_t>(childStart);
    }
  }
  const RADChunkJob job{first, count, maxSh, lodTree, &ranges};
  try {
    return encodeGatheredChunk(job, s);
  } catch (const RADMakerError& e) {
    throw RADArtifactError::invalidRADInput(e.what());
  }
}

std::vector<std::uint8_t> RADLodContainerWriter::write(std::span<const RADSplat> splats, int maxSh,
                                                       bool lodTree) {
  if (splats.empty()) throw RADArtifactError::invalidRADInput("Scene has no splats.");
  // RADSplat holds fixed-length arrays, so the vector-length checks of the record input cannot
  // fail here.
  const int S = std::min(std::max(maxSh, 0), 3);
  // S replaces maxSh from here on, so ranges, chunks and metadata agree on the degree: 5 becomes 3
  // and -1 becomes 0.
  const RADEncodingConfig ranges = resolveEncodingRanges(splats, S);
  if (const std::string refused = nonFiniteRangeText(ranges); !refused.empty()) {
    throw RADArtifactError::invalidRADInput(refused);
  }

  const auto total = static_cast<std::int64_t>(splats.size());
  // Rounds up: 65,537 splats make two chunks, the second starting at 65,536 and holding one splat.
  const std::int64_t chunkCount = (total + kChunkSize - 1) / kChunkSize;
  std::vector<RADChunkBytes> chunks = encodeRADChunksInParallel(
      chunkCount, tbb::info::default_concurrency(),
      [&](std::int64_t i, RADMaker::ChunkScratch& scratch) {
        const std::int64_t first = i * kChunkSize;
        return encodeChunk(splats, first, std::min(total - first, kChunkSize), S, lodTree, ranges,
                           scratch);
      });
  return assembleRADContainer({total, S, kChunkSize, lodTree, &ranges, /*jsonIndent=*/-1}, chunks);
}

}  // namespace nimbrel
