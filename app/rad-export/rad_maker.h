// RADMaker: the main RAD writer. Checks a scene, resolves the quantisation ranges once, encodes
// chunks of consecutive splats in parallel and assembles the file bytes (header, metadata JSON,
// 8-aligned chunks). It writes no file; the caller writes the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cpu-lod/rad_lod_build.h"
#include "app/rad-export/rad_splat.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel {

// Owns one filled RadLodOutput and frees it exactly once, when destroyed.
class RADNativeSH0Buffers {
 public:
  explicit RADNativeSH0Buffers(const RadLodOutput& raw) : raw(raw) {}
  ~RADNativeSH0Buffers() { rad_lod_output_free(&raw); }
  RADNativeSH0Buffers(const RADNativeSH0Buffers&) = delete;
  RADNativeSH0Buffers& operator=(const RADNativeSH0Buffers&) = delete;

  RadLodOutput raw;
};

// A scene of owned planar arrays without SH.
struct RADOwnedSH0ArrayScene {
  std::int64_t count = 0;
  std::vector<float> center, opacity, rgb, scale, quat;  // 3, 1, 3, 3, 4 per splat
  std::optional<std::vector<std::uint16_t>> childCount;
  std::optional<std::vector<std::uint32_t>> childStart;
  int maxSh = 0;
};

// Exactly one source may be set: `splats`, `nativeSH0` or `ownedSH0`.
struct RADMakerScene {
  std::vector<RADInputSplat> splats;
  std::optional<int> maxSh;           // absent: derived from `splats`
  std::optional<bool> lodTree;        // absent: decided by the source
  std::optional<std::int64_t> chunkSize;  // absent: 65,536
  std::shared_ptr<const RADNativeSH0Buffers> nativeSH0;
  std::shared_ptr<const RADOwnedSH0ArrayScene> ownedSH0;
};

struct RADMakerResult {
  std::vector<std::uint8_t> data;  // the complete file
  std::int64_t count = 0;
  std::int64_t chunkCount = 0;
  int maxSh = 0;
};

// The ranges every chunk quantises with, resolved once per scene.
struct RADEncodingConfig {
  float rgbMin = 0, rgbMax = 1;
  float lnScaleMin = -12, lnScaleMax = 9;
  bool opacityAboveOne = false;
  float sh1Max = 1, sh2Max = 1, sh3Max = 1;
  bool lodTree = false;
};

inline constexpr std::int64_t kRADDefaultChunkSize = 65536;

using RADMakerLog = std::function<void(const std::string&)>;

class RADMaker {
 public:
  // Per-worker arrays reused from chunk to chunk.
  struct ChunkScratch {
    std::vector<float> center, alpha, rgb, scales, quats, sh1, sh2, sh3;
    std::vector<std::uint16_t> childCount;
    std::vector<std::uint32_t> childStart;
  };

  // Workers to use; 0 means one per active processor. The output bytes do not depend on it.
  int workerCount = 0;
  // Looked at before each chunk: once raised, encode ends with tasks::CancellationError.
  tasks::CancelToken cancel;

  // Throws RADMakerError (invalid input, compression) with nothing partial returned.
  RADMakerResult encode(const RADMakerScene& scene, const RADMakerLog& log = {}) const;
};

// Sampling and percentile rules of the range resolution, shared with the fallback writer.
inline constexpr std::int64_t kRADSampleTarget = 200000;

// at(i) for every k-th i of 0 .. m - 1 from the first, with k chosen so about 200,000 to 400,000
// values remain.
template <typename At>
std::vector<float> radSampleValues(std::int64_t m, At&& at) {
  const std::int64_t k = m < kRADSampleTarget ? 1 : m / kRADSampleTarget;
  std::vector<float> sample;
  sample.reserve(static_cast<std::size_t>((m + k - 1) / k));
  for (std::int64_t i = 0; i < m; i += k) sample.push_back(at(i));
  return sample;
}

// Element round(n x p) of the sorted sample (clamped to it; 0 for none), NaN sorted last.
float radPercentile(std::vector<float>& sample, float p);  // sorts `sample`

}  // namespace nimbrel
