/*
 * Compiles the kernels once, then runs each training step as a chain of stages from projection
 * through sorting, tile binning and raster to the backward pass and optimizer. Flags in the shared
 * Impl record whether the host or the GPU holds the newer parameters and statistics. A step marks
 * the GPU as newer, and syncTrainingState copies the results back. Sync before editing the splats
 * on the host, then call remapOptimizerState or uploadParametersKeepingMoments: both drop the mark
 * that lets sync fetch the GPU's parameters.
 */
#include "orvane/engine/gpu_context.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "orvane/engine/backward_stage.h"
#include "orvane/engine/gpu_context_impl.h"
#include "orvane/engine/optimizer_stage.h"
#include "orvane/engine/projection_stage.h"
#include "orvane/engine/raster_stage.h"
#include "orvane/engine/stage_support.h"
#include "orvane/engine/step_context.h"
#include "orvane/engine/switches.h"
#include "orvane/engine/tile_binning_stage.h"
#include "orvane/engine/uniforms.h"
#include "platform/compute/error.h"
#include "platform/compute/transfer.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// Prefers the error's own description and falls back to the text for its code, so the message has
// a cause even when the description is empty.
[[noreturn]] void fail(const std::string& context, const compute::ComputeError& error) {
  const std::string description =
      error.description().empty() ? compute::errorText(error.code()) : error.description();
  throw std::runtime_error(context + ": " + description);
}

std::string readSource(const fs::path& path) {
  std::error_code error;
  // A folder opens as a stream on Linux and reads as empty: only a regular file is a source.
  std::ifstream in;
  // The overload with an error code doesn't throw, so a missing path ends in the same
  // runtime_error as an unreadable one.
  if (fs::is_regular_file(path, error)) in.open(path, std::ios::binary);
  if (!in.is_open()) throw std::runtime_error("Failed to read OpenCL source " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Failed to read OpenCL source " + path.string());
  return text.str();
}

// Asks for the length first and then for the text. A failed query gives an empty set, which the
// constructor then reports as missing kernel functions.
std::set<std::string> programKernelNames(const compute::Program& program) {
  std::size_t size = 0;
  if (clGetProgramInfo(program.clProgram(), CL_PROGRAM_KERNEL_NAMES, 0, nullptr, &size) != CL_SUCCESS)
    return {};
  std::string names(size, '\0');
  if (clGetProgramInfo(program.clProgram(), CL_PROGRAM_KERNEL_NAMES, size, names.data(), nullptr) !=
      CL_SUCCESS)
    return {};
  std::set<std::string> result;
  // Going through c_str() drops the terminating null that OpenCL counts in the size; it would
  // otherwise stick to the last name and make its lookup fail. The names are separated by
  // semicolons.
  std::istringstream list(names.c_str());
  for (std::string name; std::getline(list, name, ';');) result.insert(name);
  return result;
}

}  // namespace

// Grows a slot but never shrinks it: a 100-byte slot asked for 60 bytes stays as it is, and asked
// for 200 it gets a new buffer. The old contents are not carried over, so callers must refill
// after growth.
compute::Buffer& ensureBuffer(const compute::Context& context, BufferSlot& slot, std::size_t length) {
  const std::size_t wanted = std::max<std::size_t>(length, 1);
  if (slot.buffer.size() == 0 || slot.capacity < wanted) {
    try {
      slot.buffer = compute::Buffer(context, wanted);
    } catch (const compute::ComputeError&) {
      throw std::runtime_error("Failed to allocate OpenCL training buffer");
    }
    // Recorded only after the allocation has succeeded, so a failure leaves the slot with its old
    // buffer and matching capacity.
    slot.capacity = wanted;
  }
  return slot.buffer;
}

// With a null pointer or zero length the buffer is still made ready, but its contents are left as
// they were.
compute::Buffer& uploadBuffer(const compute::Context& context, BufferSlot& slot, const void* bytes,
                              std::size_t length) {
  compute::Buffer& buffer = ensureBuffer(context, slot, length);
  if (bytes != nullptr && length != 0) compute::writeBytes(context, buffer, bytes, length);
  return buffer;
}

GpuContext::GpuContext(const fs::path& kernelSource) : impl_(std::make_unique<Impl>()) {
  try {
    impl_->device.emplace();
  } catch (const compute::ComputeError&) {
    throw std::runtime_error("Failed to create OpenCL command queue");
  }
  // Having no device is not an error here: the object exists, available() answers false, and the
  // kernel source is never read.
  if (!impl_->device->available()) return;

  const std::string source = readSource(kernelSource);
  try {
    impl_->library = compute::Program(*impl_->device, source);
  } catch (const compute::ComputeError& error) {
    fail("Failed to compile OpenCL kernels", error);
  }

  // Every function is looked up before any is created, so one missing name fails as a whole.
  const std::set<std::string> names = programKernelNames(impl_->library);
  bool missing = false;
  for (const KernelEntry& entry : kKernelTable) missing |= names.count(entry.name) == 0;
  if (missing) throw std::runtime_error("Missing expected OpenCL kernel functions");

  // Kernels are stored by table position and fetched by KernelId, so the order of the table must
  // match the enum.
  for (std::size_t i = 0; i < kKernelCount; ++i) {
    try {
      impl_->pipelines[i] = compute::Kernel(impl_->library, kKernelTable[i].name);
    } catch (const compute::ComputeError& error) {
      fail(kKernelTable[i].failureContext, error);
    }
  }
}

GpuContext::~GpuContext() = default;

bool GpuContext::available() const {
  return impl_ != nullptr && impl_->device.has_value() && impl_->device->available();
}


TrainStepResult GpuContext::trainStep(SplatData& splats, const Image& target, const Camera& camera,
                                        const TrainConfig& train, const ModelConfig& model,
                                        std::uint32_t iteration) {
  if (!available()) throw std::runtime_error("OpenCL is not available");
  Impl& s = *impl_;
  const std::uint32_t n = std::uint32_t(splats.count());
  if (n == 0) return {};

  StepProfiler profiler(profilingEnabled());
  GpuProfileIterStats& record = profiler.record();
  // The record counts iterations from one: iteration 0 is reported as 1.
  record.iteration = iteration + 1;
  record.width = target.width;
  record.height = target.height;
  record.splats = n;
  // Four bytes per pixel, so a 40 x 30 target needs 4800. Checked before anything is uploaded; the
  // cast keeps the product from wrapping at 32 bits.
  if (target.rgba.size() != std::size_t(target.width) * target.height * 4)
    throw std::runtime_error("Training target image has invalid RGBA storage");

  TrainStepContext step{s, splats, target, camera, train, model, iteration, profiler};
  step.uniforms = makeUniforms(splats, camera, target.width, target.height, train, model, iteration);
  step.splatCount = n;

  prepareTrainingState(s, splats);
  profiler.phase("state");

  const compute::Context& c = s.context();
  uploadBuffer(c, s.targetImageBuffer, target.rgba.empty() ? nullptr : target.rgba.data(),
               target.rgba.size());
  // Projection needs the uniforms before the visible count is known, so they are written here and
  // again once it is.
  writeStepUniforms(s, step.uniforms);

  step.visible = runProjection(step);
  record.visible = step.visible;
  // Nothing visible means no loss and no optimizer update, so the step ends before the flags at
  // its end are changed.
  if (step.visible == 0) {
    profiler.finish();
    return {};
  }
  step.uniforms.visibleCount = step.visible;
  writeStepUniforms(s, step.uniforms);

  sortProjected(step);

  // Both outcomes without intersections end the step with an empty result; they differ only in
  // whether the profiler record is finished.
  switch (runTileBinning(step)) {
    case TileBinningOutcome::binned:
      break;
    case TileBinningOutcome::noIntersections:
      profiler.finish();
      return {};
    case TileBinningOutcome::noIntersectionsUnrecorded:
      return {};
  }

  runRasterAndLoss(step);
  runBackward(step);
  runProjectBackwardStatsAdam(step);

  s.statsOnGpuNewer = true;
  float loss = 0;
  // Only the first four bytes are read back as the loss, although the slot is kept at eight or
  // more.
  ensureBuffer(c, s.lossAccumulatorBuffer, 8);
  compute::readBytes(c, s.lossAccumulatorBuffer.buffer, &loss, sizeof loss);
  // A non-finite loss goes to the driver as it is: shown as 0 it would make a diverged run look
  // perfect, and the driver ends a run after repeated non-finite losses.
  yieldAfterCommand(train.gpuYieldMs);
  profiler.phase("project_backward_refine_stats_adam");
  // The optimizer has changed the parameters on the GPU, so the host copy is now behind. This pair
  // of values is what syncTrainingState requires before it reads them back.
  s.parametersDirty = false;
  s.parametersOnGpuNewer = true;
  profiler.finish();
  return {loss, step.visible};
}

// Returns without copying when the model's shape differs from the cached one, since the byte
// counts below come from the cache and would not fit the host arrays. Each group is copied once
// and then its flag is cleared, so a second call in a row does nothing.
void GpuContext::syncTrainingState(SplatData& splats) {
  if (!available()) return;
  Impl& s = *impl_;
  const bool sameShape = s.cachedSplatCount == splats.count() && s.cachedShDegree == splats.shDegree &&
                         s.cachedTransformBytes == splats.transforms.size() * sizeof(float) &&
                         s.cachedShBytes == splats.sh.size() * sizeof(float) &&
                         s.cachedOpacityBytes == splats.opacity.size() * sizeof(float);
  if (!sameShape) return;
  const compute::Context& c = s.context();
  // Dirty parameters mean the host has edits still to be uploaded, and reading back would
  // overwrite them.
  if (s.parametersOnGpuNewer && !s.parametersDirty && s.transformsBuffer.buffer.size() != 0 &&
      s.shBuffer.buffer.size() != 0 && s.opacityBuffer.buffer.size() != 0) {
    compute::readBytes(c, s.transformsBuffer.buffer, splats.transforms.data(), s.cachedTransformBytes);
    compute::readBytes(c, s.shBuffer.buffer, splats.sh.data(), s.cachedShBytes);
    compute::readBytes(c, s.opacityBuffer.buffer, splats.opacity.data(), s.cachedOpacityBytes);
    s.parametersOnGpuNewer = false;
  }
  bool statsExist = true;
  for (const BufferSlot& slot : s.refineStatBuffers) statsExist &= slot.buffer.size() != 0;
  if (s.statsOnGpuNewer && !s.statsUploadPending && statsExist) {
    // Has to come before the reads, which write one float per splat straight into the host arrays.
    splats.ensureRefineStats();
    const std::size_t bytes = splats.count() * sizeof(float);
    compute::readBytes(c, s.refineStatBuffers[0].buffer, splats.refineGrad.data(), bytes);
    compute::readBytes(c, s.refineStatBuffers[1].buffer, splats.refineVisible.data(), bytes);
    compute::readBytes(c, s.refineStatBuffers[2].buffer, splats.refineScreenSize.data(), bytes);
    s.statsOnGpuNewer = false;
    s.statsUploadPending = true;  // the host may reset them before the next step
  }
}

// Only looks at whether the remap is empty, in which case nothing happens. The row indices are not
// used: the optimizer state is marked for a reset and not carried over row by row.
void GpuContext::remapOptimizerState(const std::vector<std::uint32_t>& rowRemap, std::uint32_t,
                                       std::uint32_t) {
  if (!impl_ || rowRemap.empty()) return;
  Impl& s = *impl_;
  s.parametersDirty = true;
  s.optimizerResetPending = true;
  s.statsUploadPending = true;
  s.parametersOnGpuNewer = false;
  s.statsOnGpuNewer = false;
  // With a count of 0, sync's shape check fails for any model that has splats, so old GPU data
  // can't be copied over the changed rows.
  s.cachedSplatCount = 0;
  s.sceneScale = 0;
  s.sceneScaleCount = 0;
}

// Leaves the reset flag and the cached shape alone, unlike remapOptimizerState, so it suits
// changed values in an unchanged set of splats.
void GpuContext::uploadParametersKeepingMoments() {
  if (!impl_) return;
  impl_->parametersDirty = true;
  impl_->parametersOnGpuNewer = false;
}

}  // namespace orvane
