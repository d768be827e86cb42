/*
 * Turns splats, given as planar buffers or as records, into the level-of-detail tree that RADMaker
 * writes, with shortcuts that go straight on to the file bytes. Both roads check their input,
 * leave out unusable splats and describe planar arrays to `runBuild`, which calls the C builder
 * and turns its status into exceptions. The result is a shared owner of the builder's output. One
 * cancel token accompanies the copying, the build and the writer. The builder gets bare pointers,
 * so the arrays behind them must live until it reports having its own copy.
 */
#include "app/rad-export/rad_native_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <utility>

#include <tbb/parallel_for.h>

#include "app/base/diagnostics.h"
#include "app/cpu-lod/default_init_allocator.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad/rad_codec.h"
#include "app/splat/pack_splat.h"

namespace nimbrel {

namespace {



// What the build's callbacks are handed: the cancel to look at, and what to release once the build
// has its own copy of the input (nothing when the caller keeps the input).
struct BuildContext {
  // Not owned; it points at the caller's token, which outlives the build because the context lives
  // only inside `runBuild`.
  const tasks::CancelToken* cancel;
  std::function<void()> releaseInput;
};

// A result of 1 asks the builder to stop, which `runBuild` then sees as RAD_LOD_STOPPED. The
// context must be a BuildContext, since the cast cannot check it.
int32_t buildCancelled(void* context) { return static_cast<BuildContext*>(context)->cancel->isCancelled() ? 1 : 0; }

void inputDone(void* context) {
  auto* build = static_cast<BuildContext*>(context);
  // Calling an empty std::function throws, so callers that keep their input need this test.
  if (build->releaseInput) build->releaseInput();
}

std::shared_ptr<RADNativeSH0Buffers> runBuild(const RadLodInput& input, const tasks::CancelToken& cancel,
                                              std::function<void()> releaseInput = {}) {
  RadLodOutput output{};
  RadLodError error{};
  BuildContext context{&cancel, std::move(releaseInput)};
  const int32_t status =
      rad_lod_build_releasing(&input, &output, kRADLodBase, buildCancelled, inputDone, &context, &error);
  // Tested before the general failure, so a requested stop surfaces as a cancellation and not as a
  // builder error.
  if (status == RAD_LOD_STOPPED) throw tasks::CancellationError();
  if (status != 0) {
    throw RADNativePipelineError::bridgeFailure(error.code, std::string(error.message));
  }
  // Ownership is taken before the empty check, so an output without splats is still freed when the
  // exception leaves.
  auto buffers = std::make_shared<RADNativeSH0Buffers>(output);
  if (buffers->raw.count == 0) throw RADNativePipelineError::emptyScene();
  return buffers;
}

std::vector<std::uint8_t> encode(std::shared_ptr<RADNativeSH0Buffers> native,
                                 const tasks::CancelToken& cancel) {
  RADMakerScene scene;
  // Must be read before `native` is moved into the scene below, which leaves the pointer null.
  // Degrees above 3 count as 3.
  scene.maxSh = static_cast<int>(std::min<std::uint32_t>(native->raw.sh_degree, 3));
  scene.lodTree = true;
  scene.chunkSize = kRADDefaultChunkSize;
  scene.nativeSH0 = std::move(native);
  RADMaker maker;
  maker.cancel = cancel;
  return maker.encode(scene).data;
}

}  // namespace

// Validates the buffers, then either points the builder straight at them or, if some splats are
// unusable, at a compacted copy. Missing or short arrays throw before the builder sees them.
std::shared_ptr<RADNativeSH0Buffers> buildNativeLOD(const RADNativeDecodedBuffers& decoded,
                                                    const tasks::CancelToken& cancel) {
  if (decoded.count < 1) throw RADNativePipelineError::emptyScene();
  const int degree = std::min(std::max(decoded.maxSh, 0), 3);
  const std::array<const std::optional<std::vector<float>>*, 3> bands{&decoded.sh1, &decoded.sh2,
                                                                       &decoded.sh3};
  const auto n = static_cast<std::size_t>(decoded.count);
  // Longer arrays are accepted, shorter ones refused: 4 splats need at least 16 quaternion values.
  const auto tooShort = [n](const std::vector<float>& v, std::size_t per) { return v.size() < per * n; };
  if (tooShort(decoded.center, 3) || tooShort(decoded.opacity, 1) || tooShort(decoded.rgb, 3) ||
      tooShort(decoded.scale, 3) || tooShort(decoded.quat, 4)) {
    throw RADNativePipelineError::invalidScene();
  }
  for (int b = 0; b < degree; ++b) {
    // Only bands up to the clamped degree are demanded. The presence test comes first, so an
    // absent band is never dereferenced.
    if (!*bands[b] || tooShort(**bands[b], kRADSHBandValues[b])) throw RADNativePipelineError::invalidScene();
  }

  // A non-finite centre has no grid cell, and centres or scales beyond the usable magnitude
  // overflow the merges; such splats are left out before the build, as on the CPU road.
  const auto usable = [](const float* v) {
    return std::fabs(v[0]) < kSplatUsableMagnitude && std::fabs(v[1]) < kSplatUsableMagnitude &&
           std::fabs(v[2]) < kSplatUsableMagnitude;
  };
  std::vector<std::size_t> kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (usable(&decoded.center[3 * i]) && usable(&decoded.scale[3 * i])) kept.push_back(i);
  }
  RadLodInput input{};
  input.sh_degree = static_cast<std::uint32_t>(degree);
  if (kept.size() == n) {
    // With nothing dropped the caller's own arrays are used, which spares a copy; `decoded` stays
    // alive throughout the call.
    input.center_xyz = decoded.center.data();
    input.opacity = decoded.opacity.data();
    input.rgb_xyz = decoded.rgb.data();
    input.scale_xyz = decoded.scale.data();
    input.quat_xyzw = decoded.quat.data();
    input.sh1 = degree >= 1 ? decoded.sh1->data() : nullptr;
    input.sh2 = degree >= 2 ? decoded.sh2->data() : nullptr;
    input.sh3 = degree >= 3 ? decoded.sh3->data() : nullptr;
    input.count = n;
    return runBuild(input, cancel);
  }
  base::writeDiagnostic("RAD export: dropped " + std::to_string(n - kept.size()) +
                        " splats with centres or scales that are not finite or beyond 1e9 before the LOD build.");
  RADNativeDecodedBuffers compact;
  // Moves the values of kept splat k from its old place to its new one. With splats 0 and 2 kept
  // and 3 values each, values 6 to 8 land at 3 to 5.
  auto gather = [&](const std::vector<float>& from, std::vector<float>& to, std::size_t per) {
    to.resize(per * kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
      std::memcpy(&to[per * k], &from[per * kept[k]], per * sizeof(float));
    }
  };
  gather(decoded.center, compact.center, 3);
  gather(decoded.opacity, compact.opacity, 1);
  gather(decoded.rgb, compact.rgb, 3);
  gather(decoded.scale, compact.scale, 3);
  gather(decoded.quat, compact.quat, 4);
  std::array<std::vector<float>, 3> compactBands;
  for (int b = 0; b < degree; ++b) gather(**bands[b], compactBands[b], kRADSHBandValues[b]);
  input.center_xyz = compact.center.data();
  input.opacity = compact.opacity.data();
  input.rgb_xyz = compact.rgb.data();
  input.scale_xyz = compact.scale.data();
  input.quat_xyzw = compact.quat.data();
  input.sh1 = degree >= 1 ? compactBands[0].data() : nullptr;
  input.sh2 = degree >= 2 ? compactBands[1].data() : nullptr;
  input.sh3 = degree >= 3 ? compactBands[2].data() : nullptr;
  input.count = kept.size();
  // At least one splat came in, so this means every one was dropped; the note above has then
  // already said how many.
  if (kept.empty()) throw RADNativePipelineError::emptyScene();
  return runBuild(input, cancel);
}

namespace {

// The splats' planar arrays, as the native build takes them: usable splats only, in input order.
struct RADPlanarSplats {
  FillLaterVector<float> center, opacity, rgb, scale, quat;
  std::array<FillLaterVector<float>, 3> bands;
  int degree = 0;
  std::size_t count = 0;

  // The pointers hold only while this object lives and its vectors are not resized or replaced.
  // Bands above the degree are null, and the values must follow RadLodInput's field order.
  RadLodInput input() const {
    return {center.data(), opacity.data(), rgb.data(), scale.data(), quat.data(),
            degree >= 1 ? bands[0].data() : nullptr, degree >= 2 ? bands[1].data() : nullptr,
            degree >= 3 ? bands[2].data() : nullptr, static_cast<std::uint32_t>(degree), count};
  }
};

// Works in two passes: the first marks and counts the usable splats, the second copies them.
// Throws when none is left or the cancel is raised, so a returned result is complete.
RADPlanarSplats planarSplats(std::span<const RADSplat> splats, int maxSh, const tasks::CancelToken& cancel) {
  // The splats are checked and copied block by block in parallel; each block's kept splats land
  // at the place the blocks before it leave, so the order is the input's.
  constexpr std::size_t kBlock = 16384;
  // Rounds up: 40,000 splats make 3 blocks, the last ending at 40,000 and not at 49,152.
  const std::size_t blocks = (splats.size() + kBlock - 1) / kBlock;
  const auto blockEnd = [&](std::size_t block) { return std::min(splats.size(), (block + 1) * kBlock); };
  // Bytes and not vector<bool>, whose neighbouring elements share storage and could not be written
  // from several threads at once.
  std::vector<std::uint8_t> finite(splats.size());
  // Each block stores its count one slot further on, so the running sum yields start positions:
  // counts 5, 3, 4 become 0, 5, 8, 12, the last being the total.
  std::vector<std::size_t> firstKept(blocks + 1, 0);
  std::vector<int> blockDegree(blocks, 0);
  // Both passes touch every splat's values, SH bands included: seconds for millions of splats on a
  // few cores, so each block looks at the cancel first.
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
    if (cancel.isCancelled()) return;
    std::size_t kept = 0;
    for (std::size_t i = block * kBlock; i < blockEnd(block); ++i) {
      const RADSplat& s = splats[i];
      finite[i] = isUsableSplat(s);
      if (!finite[i]) continue;
      ++kept;
      // The highest band found decides, even if a lower one is missing; dropped splats do not
      // raise the degree.
      blockDegree[block] = std::max(blockDegree[block], s.hasSH3 ? 3 : s.hasSH2 ? 2 : s.hasSH1 ? 1 : 0);
    }
    firstKept[block + 1] = kept;
  });
  // Blocks skipped after a cancel leave their counts at zero, so the sums below must not be used.
  cancel.throwIfCancelled();
  std::partial_sum(firstKept.begin(), firstKept.end(), firstKept.begin());
  const std::size_t n = firstKept[blocks];
  // With no splats there are no blocks, and the maximum of an empty range must not be
  // dereferenced; the empty scene is refused just below.
  const int recordDegree = blocks == 0 ? 0 : *std::max_element(blockDegree.begin(), blockDegree.end());
  if (n == 0) throw RADNativePipelineError::emptyScene();
  if (n != splats.size()) {
    base::writeDiagnostic("RAD export: dropped " + std::to_string(splats.size() - n) +
                          " splats with values that are not finite or beyond 1e9 before the LOD build.");
  }
  // The record's arrays have fixed lengths, so the vector-length check cannot fail here.
  const int degree = std::min(std::max(recordDegree, maxSh), 3);
  RADPlanarSplats planar;
  planar.degree = degree;
  planar.count = n;
  auto& center = planar.center;
  auto& opacity = planar.opacity;
  auto& rgb = planar.rgb;
  auto& scale = planar.scale;
  auto& quat = planar.quat;
  auto& bands = planar.bands;
  center.resize(3 * n);
  opacity.resize(n);
  rgb.resize(3 * n);
  scale.resize(3 * n);
  quat.resize(4 * n);
  for (int b = 0; b < degree; ++b) bands[b].resize(kRADSHBandValues[b] * n);
  // No locking is needed: a block starts at its own first position and writes exactly as many
  // splats as it counted, so the ranges never overlap.
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
    if (cancel.isCancelled()) return;
    std::size_t k = firstKept[block];
    for (std::size_t i = block * kBlock; i < blockEnd(block); ++i) {
      // Uses the marks of the first pass, which keeps the count and the copy in agreement.
      if (!finite[i]) continue;
      const RADSplat& s = splats[i];
      std::copy(s.center.begin(), s.center.end(), &center[3 * k]);
      opacity[k] = s.opacity;
      std::copy(s.rgb.begin(), s.rgb.end(), &rgb[3 * k]);
      std::copy(s.scale.begin(), s.scale.end(), &scale[3 * k]);
      std::copy(s.quat.begin(), s.quat.end(), &quat[4 * k]);
      const std::array<std::pair<bool, const float*>, 3> sh{
          {{s.hasSH1, s.sh1.data()}, {s.hasSH2, s.sh2.data()}, {s.hasSH3, s.sh3.data()}}};
      for (int b = 0; b < degree; ++b) {
        float* to = &bands[b][kRADSHBandValues[b] * k];
        if (sh[b].first) {
          std::copy_n(sh[b].second, kRADSHBandValues[b], to);
        } else {
          // Every splat needs a slot in each band up to the degree. If `maxSh` is 3 and the
          // records have only band 1, bands 2 and 3 are all zeros.
          std::fill_n(to, kRADSHBandValues[b], 0.0f);
        }
      }
      ++k;
    }
  });
  // A cancel during the copy leaves gaps in the arrays, which must not reach the builder.
  cancel.throwIfCancelled();
  return planar;
}

}  // namespace

std::shared_ptr<RADNativeSH0Buffers> buildNativeLOD(std::span<const RADSplat> splats, int maxSh,
                                                    const tasks::CancelToken& cancel) {
  // Stays in scope until the build returns, since the input points into it; the caller's records
  // are untouched.
  const RADPlanarSplats planar = planarSplats(splats, maxSh, cancel);
  return runBuild(planar.input(), cancel);
}

std::shared_ptr<RADNativeSH0Buffers> buildNativeLOD(std::vector<RADSplat>&& splats, int maxSh,
                                                    const tasks::CancelToken& cancel) {
  // Copies before anything is released, so if this throws the caller still has the records.
  RADPlanarSplats planar = planarSplats(splats, maxSh, cancel);
  // The records, their planar copy and the build's own copy are the same values: the records go
  // before the build, the planar copy once the build has its own, so the tree grows beside one.
  std::vector<RADSplat>().swap(splats);
  // The callback runs inside `runBuild`, while `planar` is still in scope. Once it has replaced
  // the arrays, the pointers in the input are dangling and must not be read again.
  return runBuild(planar.input(), cancel, [&planar] { planar = RADPlanarSplats{}; });
}

std::vector<std::uint8_t> encodeNativeRAD(const RADNativeDecodedBuffers& decoded,
                                          const tasks::CancelToken& cancel) {
  // The writer's scene is the sole holder of the tree here, so it is freed as soon as the bytes
  // are made.
  return encode(buildNativeLOD(decoded, cancel), cancel);
}

std::vector<std::uint8_t> encodeNativeRAD(std::span<const RADSplat> splats, int maxSh,
                                          const tasks::CancelToken& cancel) {
  return encode(buildNativeLOD(splats, maxSh, cancel), cancel);
}

std::vector<std::uint8_t> encodeNativeRAD(std::vector<RADSplat>&& splats, int maxSh,
                                          const tasks::CancelToken& cancel) {
  // Without std::move the named parameter would choose the span overload, and the records would
  // stay in memory throughout the build.
  return encode(buildNativeLOD(std::move(splats), maxSh, cancel), cancel);
}

}  // namespace nimbrel
