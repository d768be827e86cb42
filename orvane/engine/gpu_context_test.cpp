/*
 * Tests the GPU engine on a real OpenCL device: construction and its error texts, record layouts,
 * buffer growth, the checks made ahead of device work, and the flags that hand the model between
 * host and GPU. The tests that call engine() share one object, so state left by one is seen by
 * those that run later in the same process. The remap test overwrites those flags and therefore
 * builds its own engine. The construction failures come from generated kernel sources, written to
 * temporary files and passed to the constructor.
 */
#include "orvane/engine/gpu_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <sstream>

#include "orvane/engine/gpu_records.h"
#include "orvane/engine/gpu_context_impl.h"
#include "platform/compute/launch.h"
#include "platform/compute/transfer.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One engine per test process: PoCL compiles the whole kernel source once.
GpuContext& engine() {
  // Built on the first call and not deleted, so the engine's destructor does not run at process
  // exit.
  static GpuContext* context = new GpuContext(ORVANE_KERNEL_FILE);
  return *context;
}

// Returns the constructor's message as a copy, since the text of what() dies with the exception. A
// construction that succeeds gives "(no error)", which matches none of the expected prefixes and
// so fails its case.
std::string constructionError(const fs::path& source) {
  try {
    GpuContext context(source);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The process id in the name keeps test processes that run at the same time apart. The stream is a
// temporary that ends with its statement, so the text is flushed and the file closed before the
// path is returned.
fs::path writeTemp(const std::string& name, const std::string& text) {
  const fs::path path = fs::temp_directory_path() / (std::to_string(getpid()) + "-" + name);
  std::ofstream(path) << text;
  return path;
}

// A minimal source with every table kernel except `skip`, plus `extra`.
std::string tableSource(const std::string& skip, const std::string& extra = "") {
  std::string text = "#pragma OPENCL FP_CONTRACT OFF\n";
  // The comparison is by content, because skip is a std::string. Each stub casts its parameter to
  // void so that the source gives no unused-parameter warning: a warning alone makes construction
  // fail, as the "warning" case shows, and would hide the failure under test.
  for (const KernelEntry& entry : kKernelTable)
    if (entry.name != skip)
      text += std::string("__kernel void ") + entry.name + "(__global uint* x) { (void)x; }\n";
  return text + extra;
}

TEST(GpuContext, ConstructsWithEveryKernelOfTheTable) {
  GpuContext& context = engine();
  ASSERT_TRUE(context.available());
  for (std::size_t i = 0; i < kKernelCount; ++i) {
    // The same index addresses both arrays. Impl::kernel() casts a KernelId to that index, so a
    // pipeline stored out of table order would launch the wrong function; the name check catches
    // this.
    EXPECT_NE(context.impl().pipelines[i].clKernel(), nullptr) << kKernelTable[i].name;
    EXPECT_EQ(context.impl().pipelines[i].name(), kKernelTable[i].name);
  }
  // These are the initial values of Impl, so they hold only while no earlier test has changed the
  // shared engine's state.
  EXPECT_TRUE(context.impl().parametersDirty);
  EXPECT_TRUE(context.impl().optimizerResetPending);
  EXPECT_EQ(context.impl().cachedShDegree, 0xFFFFFFFFu);
}

TEST(GpuContext, ConstructionFailures) {
  struct Case {
    const char* label;
    fs::path source;
    std::string prefix;
    std::string contains;
  };
  // A folder named like a kernel file: the path exists but cannot be read as a source, which must
  // give the same message as a missing file.
  const fs::path folder = fs::temp_directory_path() / (std::to_string(getpid()) + "-OrvaneKernels.cl");
  fs::create_directories(folder);
  // The temporary files are written while this array is initialised, so they are all in place
  // before the first construction.
  const Case cases[] = {
      {"missing file", "/nonexistent/OrvaneKernels.cl",
       "Failed to read OpenCL source /nonexistent/OrvaneKernels.cl", ""},
      {"folder", folder, "Failed to read OpenCL source " + folder.string(), ""},
      // Only the never-dispatched kernel is missing: construction still fails.
      {"missing kernel", writeTemp("missing.cl", tableSource("orvane_train_step")),
       "Missing expected OpenCL kernel functions", ""},
      {"warning", writeTemp("warning.cl", tableSource("", "__kernel void w(__global uint* o) { uint unused = 1; }\n")),
       "Failed to compile OpenCL kernels: ", "unused"},
      {"syntax", writeTemp("syntax.cl", tableSource("", "__kernel void broken( {\n")),
       "Failed to compile OpenCL kernels: ", ""},
  };
  for (const Case& c : cases) {
    const std::string error = constructionError(c.source);
    EXPECT_THAT(error, StartsWith(c.prefix)) << c.label;
    EXPECT_THAT(error, HasSubstr(c.contains)) << c.label;
    // The read errors consist of the fixed text and the path, so the whole message is compared.
    // The compile errors carry further text after their prefix, so there only the start and one
    // contained word are checked.
    if (c.prefix.find("Failed to read") == 0) {
      EXPECT_EQ(error, c.prefix) << c.label;
    }
    // Works for a file and for a folder, and does nothing for the path that does not exist.
    fs::remove_all(c.source);
  }
}

// The device reports its own sizes and offsets as uints, which are compared with the host's. A
// record whose layout differs would otherwise be read at shifted positions without any error.
TEST(GpuContext, LayoutProbeAgreesWithTheHost) {
  const compute::Context& c = engine().impl().context();
  std::ifstream in(ORVANE_LAYOUT_PROBE_FILE);
  std::ostringstream source;
  source << in.rdbuf();
  compute::Program program(c, source.str());
  compute::Kernel probe(program, "orvane_layout_probe");
  // The comparison goes position by position, so this order must match the order in which the
  // probe kernel writes. The list starts with 144, 16, 32, 48: the size of StepUniforms, then the
  // offsets of cameraPosition, focalX and width. A new entry needs its counterpart in the probe at
  // the same place.
  const std::vector<std::uint32_t> expected = {
      sizeof(StepUniforms), offsetof(StepUniforms, cameraPosition), offsetof(StepUniforms, focalX),
      offsetof(StepUniforms, width), offsetof(StepUniforms, mipMode), offsetof(StepUniforms, lrMean),
      offsetof(StepUniforms, lowOpacityRelocateThreshold), offsetof(StepUniforms, background),
      offsetof(StepUniforms, tilePairCapacity), offsetof(StepUniforms, sortCount),
      sizeof(ProjectedSplatGpu), offsetof(ProjectedSplatGpu, conic), offsetof(ProjectedSplatGpu, opacity),
      offsetof(ProjectedSplatGpu, color), offsetof(ProjectedSplatGpu, depth),
      offsetof(ProjectedSplatGpu, extent), offsetof(ProjectedSplatGpu, visible),
      offsetof(ProjectedSplatGpu, index), sizeof(TilePairGpu), offsetof(TilePairGpu, position),
      sizeof(TileRange), offsetof(TileRange, end), sizeof(BitonicSortParams),
      offsetof(BitonicSortParams, validCount), sizeof(RadixSortParams),
      offsetof(RadixSortParams, positionBits), sizeof(RasterBandParams),
      offsetof(RasterBandParams, firstRow), sizeof(LossUniforms), offsetof(LossUniforms, flags),
      offsetof(LossUniforms, l1Weight), offsetof(LossUniforms, negSsimWeight),
      offsetof(LossUniforms, background), sizeof(AdamUniforms), offsetof(AdamUniforms, lrPosition),
      offsetof(AdamUniforms, shRateFactor), offsetof(AdamUniforms, sceneScale),
      offsetof(AdamUniforms, bias2), offsetof(AdamUniforms, epsilon), sizeof(VisibleGradientGpu),
      offsetof(VisibleGradientGpu, opacity), offsetof(VisibleGradientGpu, color),
      offsetof(VisibleGradientGpu, absCentre)};
  compute::Buffer out(c, expected.size() * 4);
  probe.setBuffer(0, out);
  compute::launchGroups(c, probe, 1, 1);
  std::vector<std::uint32_t> device(expected.size());
  compute::readBuffer(c, out, device);
  EXPECT_EQ(device, expected);
}

// Follows one slot through requests of 0, 16, 8 and 32 bytes; its capacity goes 1, 16, 16, 32.
TEST(EnsureBuffer, GrowthRule) {
  const compute::Context& c = engine().impl().context();
  BufferSlot slot;
  ensureBuffer(c, slot, 0);
  EXPECT_EQ(slot.capacity, 1u);
  EXPECT_EQ(slot.buffer.size(), 1u);
  const std::vector<std::uint32_t> words = {1, 2, 3, 4};
  uploadBuffer(c, slot, words.data(), 16);
  EXPECT_EQ(slot.capacity, 16u);
  // The OpenCL handle identifies the buffer object, so an equal handle after the smaller request
  // proves that nothing was reallocated.
  const cl_mem before = slot.buffer.clMem();
  ensureBuffer(c, slot, 8);  // smaller: same buffer, same contents
  EXPECT_EQ(slot.buffer.clMem(), before);
  EXPECT_EQ(slot.capacity, 16u);
  std::vector<std::uint32_t> back(4);
  compute::readBuffer(c, slot.buffer, back);
  EXPECT_EQ(back, words);
  uploadBuffer(c, slot, nullptr, 32);  // grows; no bytes to copy
  EXPECT_EQ(slot.capacity, 32u);
  EXPECT_EQ(slot.buffer.size(), 32u);
}

TEST(GpuContext, StepChecksBeforeAnyGpuWork) {
  GpuContext& context = engine();
  SplatData empty;
  Image target;
  // A 2 x 2 RGBA image needs 2 * 2 * 4 = 16 values; 15 makes it invalid by one.
  target.width = 2, target.height = 2;
  target.rgba.assign(15, 0);
  // The target is already invalid here, yet the call returns a zero result: a model without splats
  // is handled before the image is checked.
  const TrainStepResult result = context.trainStep(empty, target, Camera{}, TrainConfig{}, ModelConfig{}, 0);
  EXPECT_EQ(result.loss, 0.0f);
  EXPECT_EQ(result.visible, 0u);
  SplatData one;
  // One complete splat: 10 transform values, one SH coefficient triple (degree 0) and one opacity.
  // With a model present the step gets as far as the image check.
  one.transforms.assign(10, 0), one.sh.assign(3, 0), one.opacity.assign(1, 0);
  try {
    context.trainStep(one, target, Camera{}, TrainConfig{}, ModelConfig{}, 0);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Training target image has invalid RGBA storage");
  }
  // Rendering no splats still gives an image of the full size, 3 * 2 = 6 pixels, all 0.
  const auto image = context.render(empty, Camera{}, 3, 2, Vec3{});
  EXPECT_EQ(image, std::vector<std::uint32_t>(6, 0));
}

TEST(GpuContext, RemapAndSyncFlags) {
  GpuContext context(ORVANE_KERNEL_FILE);  // compiled before by engine(): the cache answers
  GpuContext::Impl& s = context.impl();
  // Sets the flags and cached values to the opposite of what a remap leaves, so that each of these
  // changes can be seen below.
  s.parametersDirty = false, s.optimizerResetPending = false, s.statsUploadPending = false;
  s.parametersOnGpuNewer = true, s.cachedSplatCount = 7, s.sceneScale = 2, s.sceneScaleCount = 7;
  context.remapOptimizerState({}, 7, 3);  // empty: nothing changes
  EXPECT_FALSE(s.parametersDirty);
  EXPECT_EQ(s.cachedSplatCount, 7u);
  // A map with rows makes the host copy the valid one again: parameters, statistics and optimizer
  // state are all marked for renewal, and the GPU copy no longer counts as newer. The cached splat
  // count and the scene scale computed for 7 splats are dropped with it.
  context.remapOptimizerState({0, 1, 0xFFFFFFFFu}, 2, 3);
  EXPECT_TRUE(s.parametersDirty && s.optimizerResetPending && s.statsUploadPending);
  EXPECT_FALSE(s.parametersOnGpuNewer || s.statsOnGpuNewer);
  EXPECT_EQ(s.cachedSplatCount, 0u);
  EXPECT_EQ(s.sceneScale, 0.0f);
  EXPECT_EQ(s.sceneScaleCount, 0u);

  // Before any step the cached shape matches nothing: sync leaves the host model alone.
  SplatData splats;
  // Nonzero values, so that a copy of zeros over the host model would show. The statistics must
  // stay empty too: sync does not even allocate them.
  splats.opacity = {1.5f};
  splats.transforms.assign(10, 0.25f);
  splats.sh.assign(3, 0.5f);
  context.syncTrainingState(splats);
  EXPECT_EQ(splats.opacity[0], 1.5f);
  EXPECT_TRUE(splats.refineGrad.empty());
}

}  // namespace
}  // namespace orvane
