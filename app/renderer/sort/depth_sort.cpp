/*
 * Allocates the buffers a depth sort works in, fills the index buffers with the identity order,
 * derives the sort's uniforms and encodes the sort itself. The radix path is one call that
 * generates keys and sorts them. The 64-bit path is two calls, and the second reads the sorted
 * keys the first one made. The set must have been made for the algorithm that is then encoded,
 * since the other one's scratch buffers are left empty.
 */
#include "app/renderer/sort/depth_sort.h"

#include <cmath>
#include <vector>

#include "platform/compute/error.h"

namespace nimbrel {

namespace {

// Turns a compute error into an empty optional, so setup carries on after a failed allocation and
// whoever uses the set must check each buffer.
std::optional<compute::Buffer> tryBuffer(const compute::Context& context, std::size_t bytes) {
  try {
    return makeReadyBuffer(context, bytes);
  } catch (const compute::ComputeError&) {
    return std::nullopt;
  }
}

}  // namespace

void setupSortBuffers(GpuQueue& renderQueue, SortBuffers& buffers, std::int64_t count,
                      SortAlgorithm algorithm, std::optional<GpuKeySort>& sorter,
                      const ShaderLibrary& library) {
  // Nothing is touched for an empty scene, so a set that already held buffers keeps them.
  if (count < 1) return;
  const compute::Context& context = renderQueue.context();
  const auto n = static_cast<std::size_t>(count);
  auto a = tryBuffer(context, n * 8);
  auto b = tryBuffer(context, n * 8);
  auto c = tryBuffer(context, n * 8);
  // All three or none: code that finds the optional filled can use any index. Together they take
  // 24 bytes per splat, 24 MB for a million.
  if (a && b && c) {
    buffers.depthIndexBuffers.emplace(std::array<compute::Buffer, 3>{std::move(*a), std::move(*b), std::move(*c)});
  } else {
    buffers.depthIndexBuffers.reset();
  }
  buffers.precomputedSplatDataBuffer = tryBuffer(context, n * 32);
  // Clears both algorithms' scratch first, so a set prepared again for the other algorithm does
  // not hold on to buffers it no longer needs.
  buffers.keysBuf.reset();
  buffers.sortedKeysBuf.reset();
  buffers.radixHistBuf.reset();
  buffers.radixOffsetBuf.reset();
  if (algorithm == SortAlgorithm::key64) {
    buffers.keysBuf = tryBuffer(context, n * 8);
    buffers.sortedKeysBuf = tryBuffer(context, n * 8);
    // The sorter belongs to the caller and outlives this set; one that exists already is reused.
    if (!sorter) sorter.emplace(library, false);
  } else {
    buffers.radixHistBuf = tryBuffer(context, radixScratchBytes(n));
    buffers.radixOffsetBuf = tryBuffer(context, radixScratchBytes(n));
  }
  resetDepthIndexBuffers(renderQueue, buffers, count);
}

void resetDepthIndexBuffers(GpuQueue& renderQueue, SortBuffers& buffers, std::int64_t count) {
  if (count < 1 || !buffers.depthIndexBuffers) return;
  std::vector<DepthIndex> identity(static_cast<std::size_t>(count));
  // Entry i names splat i, so the buffers hold valid indices even before a first sort has run.
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = {0, static_cast<std::uint32_t>(i)};
  std::optional<compute::Buffer> staging = tryBuffer(renderQueue.context(), identity.size() * 8);
  if (!staging) return;
  try {
    renderQueue.write(*staging, identity.data(), identity.size() * 8);
    for (compute::Buffer& buffer : *buffers.depthIndexBuffers) {
      renderQueue.copy(*staging, buffer, identity.size() * 8);
    }
    // Waits for the copies, so all three buffers hold the identity order on return, unless a step
    // failed.
    renderQueue.finish();
  } catch (const compute::ComputeError&) {
    // As when no command buffer can be had: the reset is skipped.
  }
}

// Replaces only the view matrix and the eye; the projection, screen size and splat count stay
// those of the frame.
Uniforms makeSortUniforms(const Uniforms& frame, const CameraState& camera, Vec3 eye) {
  Uniforms u = frame;
  const Vec3 f = normalize(camera.center - eye);
  // Looking within about 8 degrees of the y axis, the usual up vector would be almost parallel to
  // the view direction and give no stable sideways axis, so z is used.
  Vec3 up = std::fabs(f.y) > 0.99f ? Vec3{0, 0, 1} : Vec3{0, -1, 0};
  up = rotate(up, f, camera.cameraRoll);
  const Mat4 view = lookAt(eye, camera.center, up) * modelMatrix(camera);
  for (int i = 0; i < 16; ++i) u.viewMatrix[i] = view.m[static_cast<std::size_t>(i)];
  // Expresses the eye in unscaled scene units: a coordinate of 4 at scale 2 becomes 2. The view
  // matrix above takes the eye unscaled.
  const Vec3 scaled = (1.0f / clampedSceneScale(camera.sceneScale)) * eye;
  u.eye[0] = scaled.x;
  u.eye[1] = scaled.y;
  u.eye[2] = scaled.z;
  return u;
}

void encodeRadixDepthSort(GpuQueue& queue, compute::Kernel& genKeys, RadixPipelines& radix,
                          const compute::Buffer& splatBuf, compute::Buffer& write,
                          compute::Buffer& scratch, compute::Buffer& histogram,
                          compute::Buffer& offsets, const Uniforms& uniforms, std::uint32_t count,
                          CommandRecorder* recorder) {
  PassEncoder(queue, genKeys, "Radix Gen Keys", recorder)
      .buffer(0, splatBuf)
      .buffer(1, write)
      .value(2, uniforms)
      .dispatch(count, cappedGroup(genKeys, count));
  // Takes the records just generated in `write` as its input, so it has to follow the key pass on
  // the same queue.
  encodeRadixPasses(queue, radix, {&write, &scratch, &histogram, &offsets}, count, recorder);
}

void encodeKey64DepthSortPass1(GpuQueue& queue, compute::Kernel& genKeys, GpuKeySort& sorter,
                               const compute::Buffer& splatBuf, compute::Buffer& keys,
                               compute::Buffer& sortedKeys, const Uniforms& uniforms,
                               std::uint32_t count, CommandRecorder* recorder) {
  PassEncoder(queue, genKeys, "Generate Keys 64-bit", recorder)
      .buffer(0, splatBuf)
      .buffer(1, keys)
      .value(2, uniforms)
      .dispatch(count, cappedGroup(genKeys, count));
  // The sorted result goes to `sortedKeys`, which pass 2 reads; the index buffers are not touched
  // until then.
  sorter.sort(queue, keys, sortedKeys, count);
}

void encodeKey64DepthSortPass2(GpuQueue& queue, compute::Kernel& fill, compute::Buffer& write,
                               const compute::Buffer& sortedKeys, compute::Buffer& visibleCount,
                               std::uint32_t count, CommandRecorder* recorder) {
  const std::uint32_t zero = 0;
  // Must come before the dispatch, which is handed this counter: otherwise it would still hold the
  // count of an earlier sort.
  queue.write(visibleCount, &zero, sizeof zero);
  PassEncoder(queue, fill, "Fill Depth Index", recorder)
      .buffer(0, write)
      .buffer(1, sortedKeys)
      .value(2, count)
      .buffer(3, visibleCount)
      .value(4, count)
      .dispatch(count, cappedGroup(fill, count));
}

}  // namespace nimbrel
