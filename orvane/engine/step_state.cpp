/*
 * Brings the engine's parameter, statistic and optimizer buffers in line with the host's splats
 * before a step. prepareTrainingState compares the splats' shape with the cached one, and a
 * mismatch raises flags that the blocks below act on and then clear; a flag that is already raised
 * on entry starts the same work. With the shape unchanged and no flag raised, it only makes sure
 * that the buffers exist.
 */
#include <cstring>

#include "orvane/engine/step_context.h"
#include "platform/compute/transfer.h"

namespace orvane {

void writeStepUniforms(GpuContext::Impl& s, const StepUniforms& uniforms) {
  uploadBuffer(s.context(), s.uniformsBuffer, &uniforms, sizeof uniforms);
}

std::uint64_t nextPowerOfTwo(std::uint64_t n) {
  // Doubles from 1 until it reaches n: 5 gives 8, and 8 stays 8. n must not exceed 2^63, the
  // largest power that p can hold.
  std::uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

namespace {

// data() of an empty vector may or may not be null; this makes it null for certain, to go with a
// size of 0 bytes.
const void* bytesOrNull(const std::vector<float>& values) {
  return values.empty() ? nullptr : values.data();
}

}  // namespace

void prepareTrainingState(GpuContext::Impl& s, SplatData& splats) {
  const compute::Context& c = s.context();
  const std::uint32_t count = std::uint32_t(splats.count());
  const std::uint64_t transformBytes = splats.transforms.size() * sizeof(float);
  const std::uint64_t shBytes = splats.sh.size() * sizeof(float);
  const std::uint64_t opacityBytes = splats.opacity.size() * sizeof(float);

  // Compares sizes and the degree, not contents. Code that edits host values in place must set
  // parametersDirty itself, or the edit is not uploaded.
  const bool sameShape = s.cachedSplatCount == count && s.cachedShDegree == splats.shDegree &&
                         s.cachedTransformBytes == transformBytes && s.cachedShBytes == shBytes &&
                         s.cachedOpacityBytes == opacityBytes;
  if (!sameShape) {
    s.cachedSplatCount = count;
    s.cachedShDegree = splats.shDegree;
    s.cachedTransformBytes = transformBytes;
    s.cachedShBytes = shBytes;
    s.cachedOpacityBytes = opacityBytes;
    s.parametersDirty = true;
    s.optimizerResetPending = true;
    s.statsUploadPending = true;
    // After a change of shape the host's values are the ones to use, so the GPU's copies no longer
    // count as newer.
    s.parametersOnGpuNewer = false;
    s.statsOnGpuNewer = false;
  }

  if (s.parametersDirty) {
    uploadBuffer(c, s.transformsBuffer, bytesOrNull(splats.transforms), transformBytes);
    uploadBuffer(c, s.shBuffer, bytesOrNull(splats.sh), shBytes);
    uploadBuffer(c, s.opacityBuffer, bytesOrNull(splats.opacity), opacityBytes);
    s.parametersDirty = false;
  } else {
    // The GPU holds the newer parameters: only make sure the buffers exist at these sizes.
    ensureBuffer(c, s.transformsBuffer, transformBytes);
    ensureBuffer(c, s.shBuffer, shBytes);
    ensureBuffer(c, s.opacityBuffer, opacityBytes);
  }

  if (s.statsUploadPending) {
    // Must precede the uploads: they take opacityBytes from each vector, so each needs one float
    // per opacity.
    splats.ensureRefineStats();
    uploadBuffer(c, s.refineStatBuffers[0], bytesOrNull(splats.refineGrad), opacityBytes);
    uploadBuffer(c, s.refineStatBuffers[1], bytesOrNull(splats.refineVisible), opacityBytes);
    uploadBuffer(c, s.refineStatBuffers[2], bytesOrNull(splats.refineScreenSize), opacityBytes);
    s.statsUploadPending = false;
    s.statsOnGpuNewer = false;
  } else {
    for (BufferSlot& slot : s.refineStatBuffers) ensureBuffer(c, slot, opacityBytes);
  }

  BufferSlot* moments[] = {&s.transformsMoment1, &s.transformsMoment2, &s.shMoment1,
                           &s.shMoment2,         &s.opacityMoment1,    &s.opacityMoment2};
  const std::uint64_t momentBytes[] = {transformBytes, transformBytes, shBytes,
                                       shBytes,        opacityBytes,   opacityBytes};
  // The two arrays are matched by index, so their order must stay the same. The buffers are
  // ensured before the reset below, which fills them directly.
  for (int i = 0; i < 6; ++i) ensureBuffer(c, *moments[i], momentBytes[i]);
  if (s.optimizerResetPending) {
    for (BufferSlot* slot : moments) compute::fillBytes(c, slot->buffer, 0);
    // The counts restart together with the moments; an old count would not fit moments that are
    // zero again.
    s.transformSteps = s.shSteps = s.opacitySteps = 0;
    s.optimizerResetPending = false;
  }
}

}  // namespace orvane
