/*
 * Checks the shared service calls against a fake without a GPU: SH packing with its refusal path,
 * and the splat cap for a fixed machine.
 */
#include "app/renderer/load/renderer_services.h"

#include <gtest/gtest.h>

#include "app/renderer/load/fake_renderer_services.h"
#include "app/splat/half.h"

namespace nimbrel {
namespace {

TEST(RendererServices, PackSHCoefficientsMakesADeviceBuffer) {
  FakeRendererServices services;
  const std::vector<float> values(90, 0.25f);
  const auto buffer = services.packSHCoefficients(3, values, 2, false);
  ASSERT_NE(buffer, nullptr);
  // Degree 3 has 15 coefficients per channel: 2 splats * 15 * 3 channels = 90 halves of 2 bytes,
  // so 180.
  EXPECT_EQ(buffer->length(), 180u);
  const auto halves = FakeRendererServices::contents<std::uint16_t>(buffer);
  EXPECT_EQ(halves.front(), floatToHalf(0.25f));

  services.refuseBuffers = true;
  EXPECT_EQ(services.packSHCoefficients(3, values, 2, false), nullptr);
}

TEST(RendererServices, MemoryCapUsesTheInjectedMachine) {
  FakeRendererServices services;  // 16 GiB with 12 GiB free plus inactive
  EXPECT_EQ(services.maxSplatsForAvailableMemory(50'000'000, 0), 34'225'520);
}

}  // namespace
}  // namespace nimbrel
