// The renderer's records as the device lays them out equal their C++ layout, byte for byte.
#include <cstddef>

#include "app/renderer/device/gpu_records.h"
#include "app/renderer/device/gpu_test_support.h"
#include "app/splat/splat_records.h"
#include "platform/compute/launch.h"
#include "platform/compute/transfer.h"

namespace nimbrel {
namespace {

using RecordsProbe = testing::GpuTest;

// The probe kernel reports sizes and offsets as the device compiler sees them, and the test
// compares them with the host compiler's.
TEST_F(RecordsProbe, DeviceLayoutEqualsTheCpp) {
  // The record definitions are joined in front of the probe, which needs them declared first.
  ShaderLibrary probe(compute::Context(*library->context().device()),
                      testing::sourceFile("app/shaders/renderer_records.cl") +
                          testing::sourceFile("app/shaders/testing/records_probe.cl"));
  ASSERT_TRUE(probe.isLoaded()) << probe.loadError();
  auto kernel = probe.makeKernel("renderer_records_probe");
  ASSERT_TRUE(kernel);
  // The order is a contract with the probe kernel, which must write its numbers in the same
  // sequence; a new field has to be added on both sides. On a mismatch the position tells the
  // field: entry 11, counted from 0, is the size of Uniforms, 224.
  const std::vector<std::uint32_t> expected = {
      sizeof(Splat),
      offsetof(Splat, color),
      offsetof(Splat, covA),
      offsetof(Splat, covB),
      sizeof(CompactLodNode),
      offsetof(CompactLodNode, sizeHalf),
      offsetof(CompactLodNode, childCount),
      offsetof(CompactLodNode, reserved),
      offsetof(CompactLodNode, childStart),
      sizeof(DepthIndex),
      offsetof(DepthIndex, index),
      sizeof(Uniforms),
      offsetof(Uniforms, viewMatrix),
      offsetof(Uniforms, screenSize),
      offsetof(Uniforms, splatCount),
      offsetof(Uniforms, indexedSplatCount),
      offsetof(Uniforms, startIndex),
      offsetof(Uniforms, animationProgress),
      offsetof(Uniforms, pointSize),
      offsetof(Uniforms, shDegree),
      offsetof(Uniforms, eye),
      offsetof(Uniforms, axisFlip),
      offsetof(Uniforms, saturation),
      offsetof(Uniforms, blackPoint),
      offsetof(Uniforms, skyMode),
      offsetof(Uniforms, colorTint),
      offsetof(Uniforms, _padding3),
  };
  const compute::Context& context = probe.context();
  // Four bytes for each 32-bit number, so the 27 entries take 108 bytes.
  compute::Buffer out(context, expected.size() * 4);
  kernel->setBuffer(0, out);
  // A single work-item is enough, as it writes the whole table.
  compute::launchGroups(context, *kernel, 1, 1);
  std::vector<std::uint32_t> reported(expected.size());
  compute::readBuffer(context, out, reported);
  EXPECT_EQ(reported, expected);
}

}  // namespace
}  // namespace nimbrel
