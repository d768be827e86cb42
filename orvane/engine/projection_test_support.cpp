/*
 * Builds training steps by hand for the stage tests. A harness owns the splats, target, camera and
 * settings; begin() turns them into a step context with uniforms, after which a test runs a stage
 * or fills the projected records itself and reads buffers back. All harnesses share one engine and
 * therefore its buffers, so each test must write what it relies on. Switch overrides last for a
 * scope and clear the cached values at both ends.
 */
#include "orvane/engine/projection_test_support.h"

#include <cmath>
#include <cstdlib>
#include <random>

#include "orvane/engine/switches.h"
#include "orvane/engine/uniforms.h"
#include "platform/compute/transfer.h"

namespace orvane::testing {

GpuContext& binningEngine() {
  // Created on the first call and never deleted, so no engine teardown runs at process exit.
  static GpuContext* context = new GpuContext(ORVANE_KERNEL_FILE);
  return *context;
}

Camera forwardCamera(double fovXDegrees, double fovYDegrees) {
  Camera camera;
  camera.fovX = fovXDegrees * M_PI / 180.0;
  camera.fovY = fovYDegrees * M_PI / 180.0;
  return camera;
}

// Draws follow one fixed sequence, as braced lists evaluate left to right; reordering them changes
// every model made from a seed.
SplatData randomModel(std::uint32_t count, std::uint32_t degree, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  SplatData splats;
  splats.shDegree = degree;
  const std::uint32_t coeffs = shCoefficientCount(degree);
  for (std::uint32_t i = 0; i < count; ++i) {
    const float z = 2.0f + 2.0f * unit(rng);  // 0 .. 4: some before the near plane
    // The spread is wider than the 60 by 45 degree view, whose half-widths are about 0.577z and
    // 0.414z, so some splats fall outside it.
    const float pos[3] = {0.84f * z * unit(rng), 0.5f * z * unit(rng), z};
    const float q[4] = {unit(rng), unit(rng), unit(rng), unit(rng)};
    // Log-scales from -4.5 to -2.5, thus sizes of about 0.011 to 0.082.
    const float ls[3] = {-3.5f + unit(rng), -3.5f + unit(rng), -3.5f + unit(rng)};
    splats.transforms.insert(splats.transforms.end(), pos, pos + 3);
    splats.transforms.insert(splats.transforms.end(), q, q + 4);
    splats.transforms.insert(splats.transforms.end(), ls, ls + 3);
    splats.opacity.push_back(3.0f * unit(rng));
    for (std::uint32_t k = 0; k < 3 * coeffs; ++k) splats.sh.push_back((k < 3 ? 1.0f : 0.3f) * unit(rng));
  }
  return splats;
}

StageHarness::StageHarness(std::uint32_t width, std::uint32_t height) {
  target.width = width;
  target.height = height;
  target.rgba.assign(std::size_t(width) * height * 4, 0);
}

TrainStepContext& StageHarness::begin() {
  GpuContext::Impl& engine = binningEngine().impl();
  // Replaces any earlier step, so references returned by a previous begin() dangle from here on.
  step = std::make_unique<TrainStepContext>(
      TrainStepContext{engine, splats, target, camera, train, model, 0, profiler});
  step->uniforms = makeUniforms(splats, camera, target.width, target.height, train, model, 0);
  step->splatCount = std::uint32_t(splats.count());
  writeStepUniforms(engine, step->uniforms);
  return *step;
}

void StageHarness::setRecords(const std::vector<ProjectedSplatGpu>& records) {
  if (!step) begin();
  GpuContext::Impl& engine = step->engine;
  // Room for the sort's padding: 1000 records get space for 1024.
  ensureBuffer(engine.context(), engine.projectedBuffer,
               sizeof(ProjectedSplatGpu) * nextPowerOfTwo(records.size()));
  compute::writeBuffer(engine.context(), engine.projectedBuffer.buffer, records);
  step->visible = std::uint32_t(records.size());
  step->uniforms.visibleCount = step->visible;
  writeStepUniforms(engine, step->uniforms);
}

// Needs a step, so begin() or setRecords() must have run before.
std::vector<ProjectedSplatGpu> StageHarness::readRecords(std::uint32_t count) {
  std::vector<ProjectedSplatGpu> records(count);
  compute::readBuffer(step->engine.context(), step->engine.projectedBuffer.buffer, records);
  return records;
}

std::vector<std::vector<std::uint32_t>> StageHarness::readTileLists() {
  GpuContext::Impl& engine = step->engine;
  // Tiles are 16 pixels wide and high, with partial ones counted: 64x48 gives 4 * 3 = 12, and a
  // width of 65 would give 5 columns.
  const std::uint32_t tiles = ((target.width + 15) / 16) * ((target.height + 15) / 16);
  std::vector<TileRange> ranges(tiles);
  compute::readBuffer(engine.context(), engine.tileRangeBuffer.buffer, ranges);
  std::vector<std::uint32_t> entries(engine.tileEntryBuffer.capacity / 4);
  compute::readBuffer(engine.context(), engine.tileEntryBuffer.buffer, entries);
  std::vector<std::vector<std::uint32_t>> lists(tiles);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    // Checked before slicing, because a bad range would form iterators outside `entries`. Equal
    // start and end are valid and give an empty list.
    if (ranges[t].end < ranges[t].start || ranges[t].end > entries.size()) {
      lists[t] = {0xDEADBEEFu};  // a broken range shows as a list no tile can have
      continue;
    }
    lists[t].assign(entries.begin() + ranges[t].start, entries.begin() + ranges[t].end);
  }
  return lists;
}

ScopedSwitch::ScopedSwitch(const char* name, const char* value)
    : name_(name), displaced_(replaceEngineSwitchForTesting(name, value ? SwitchText(value) : std::nullopt)) {
  // Drops values already read, so that the next lookup sees the override.
  resetEngineSwitchesForTesting();
}

ScopedSwitch::~ScopedSwitch() {
  // Puts back what was there before, including an unset state, so nested scopes unwind correctly.
  replaceEngineSwitchForTesting(name_, displaced_);
  resetEngineSwitchesForTesting();
}

}  // namespace orvane::testing
