// The sky texture: generated on the device from the scene's splats, with its mip chain; no
// texture without the pipeline or the splats.
#include <sstream>

#include "app/renderer/device/gpu_test_support.h"
#include "app/renderer/sky/sky_texture.h"
#include "app/splat/pack_splat.h"

namespace nimbrel {
namespace {

using SkyTextureTest = testing::GpuTest;

std::array<int, 3> texel(const SkyTexture::Level& level, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * level.width + x) * 4;
  return {level.rgba[i], level.rgba[i + 1], level.rgba[i + 2]};
}

TEST_F(SkyTextureTest, MissingPipelineOrSplatsPrintsAndGivesNone) {
  std::optional<compute::Kernel> kernel = library->makeKernel("generateSkyTexture");
  ASSERT_TRUE(kernel);
  const compute::Buffer splats = upload(std::vector<Splat>(4));
  for (const bool withKernel : {false, true}) {
    for (const bool withSplats : {false, true}) {
      if (withKernel && withSplats) continue;
      std::ostringstream out;
      EXPECT_FALSE(makeSkyTexture(*queue, withKernel ? &*kernel : nullptr,
                                  withSplats ? &splats : nullptr, 4, 1024, 512, out));
      EXPECT_EQ(out.str(), "Error: Cannot generate skybox, missing pipeline or buffers.\n");
    }
  }
}

// Red splats towards +x and blue ones towards -x: the sky follows them by direction, with the
// sphere's mapping (column 0 faces +x, the middle column -x, the middle row the horizon).
TEST_F(SkyTextureTest, FollowsTheSplatsByDirectionWithAFullMipChain) {
  std::optional<compute::Kernel> kernel = library->makeKernel("generateSkyTexture");
  ASSERT_TRUE(kernel);
  std::vector<Splat> scene;
  for (int i = 0; i < 50; ++i) {
    const float offset = static_cast<float>(i % 5) * 0.1f;
    scene.push_back(packSplat({5.0f, offset, offset}, {0.1f, 0.1f, 0.1f}, {0, 0, 0, 1}, {1, 0, 0}, 1));
    scene.push_back(packSplat({-5.0f, offset, -offset}, {0.1f, 0.1f, 0.1f}, {0, 0, 0, 1}, {0, 0, 1}, 1));
  }
  const compute::Buffer splats = upload(scene);
  std::ostringstream out;
  const auto sky = makeSkyTexture(*queue, &*kernel, &splats, static_cast<std::int64_t>(scene.size()),
                                  1024, 512, out);
  ASSERT_TRUE(sky);
  EXPECT_EQ(out.str(), "");
  ASSERT_EQ(sky->levels.size(), 11u);
  for (std::size_t l = 0; l < sky->levels.size(); ++l) {
    EXPECT_EQ(sky->levels[l].width, std::max(1, 1024 >> l));
    EXPECT_EQ(sky->levels[l].height, std::max(1, 512 >> l));
    EXPECT_EQ(sky->levels[l].rgba.size(),
              static_cast<std::size_t>(sky->levels[l].width) * sky->levels[l].height * 4);
  }
  const auto& base = sky->levels[0];
  const auto plusX = texel(base, 0, 256);
  const auto minusX = texel(base, 512, 256);
  EXPECT_GT(plusX[0], plusX[2] + 60);
  EXPECT_GT(minusX[2], minusX[0] + 60);
  for (std::size_t i = 3; i < base.rgba.size(); i += 4) ASSERT_EQ(base.rgba[i], 255);
  // The smallest level is the mean of the whole image in linear light: red and blue alike.
  const auto mean = texel(sky->levels.back(), 0, 0);
  EXPECT_NEAR(mean[0], mean[2], 12);
}

TEST(SkyTextureMips, HalvingAveragesInLinearLight) {
  // Black and white side by side average to linear 0.5, which is sRGB 188, not 128.
  SkyTexture::Level level{2, 2, {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}};
  const auto half = halveLevel(level);
  EXPECT_EQ(half.width, 1);
  EXPECT_EQ(half.height, 1);
  EXPECT_EQ(half.rgba, (std::vector<std::uint8_t>{188, 188, 188, 255}));
  // A one-texel-high level keeps its height at 1.
  SkyTexture::Level strip{4, 1, std::vector<std::uint8_t>(16, 40)};
  const auto next = halveLevel(strip);
  EXPECT_EQ(next.width, 2);
  EXPECT_EQ(next.height, 1);
  EXPECT_EQ(next.rgba, (std::vector<std::uint8_t>{40, 40, 40, 40, 40, 40, 40, 40}));
}

}  // namespace
}  // namespace nimbrel
