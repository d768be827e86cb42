// The tiny LOD build's leaf pass on the device (PoCL here, with NaN-filled new buffers): its records
// against the CPU's leaves, and the fallback build that takes them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "app/cpu-lod/tiny_lod_tree.h"
#include "app/renderer/device/gpu_test_support.h"
#include "app/renderer/load/renderer_load_services.h"
#include "app/renderer/lod/tiny_lod_install.h"
#include "app/splat/half.h"
#include "app/splat/pack_splat.h"
#include "app/splat/tiny_lod_leaf_layout.h"

namespace nimbrel {
namespace {

class TinyLodLeavesGpu : public testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    services = std::make_shared<RendererLoadServices>(std::weak_ptr<SplatRenderer>{}, *queue, *library,
                                                      [](std::function<void()>) {}, 250.0f, &recorder);
  }

  // The splats on the device only, as a decode leaves them.
  LoadedScene deviceScene(const std::vector<Splat>& splats) {
    LoadedScene scene;
    scene.splatCount = static_cast<std::int64_t>(splats.size());
    scene.splatBuf = services->makeBufferWithoutHostCopy(
        {reinterpret_cast<const std::byte*>(splats.data()), splats.size() * sizeof(Splat)});
    return scene;
  }

  std::vector<std::byte> contents(const std::shared_ptr<GpuBuffer>& buffer) {
    return services->readBuffer(*buffer).value_or(std::vector<std::byte>{});
  }

  CommandRecorder recorder;
  std::shared_ptr<RendererLoadServices> services;
};

// Rotated splats with opacities up to 1.7, and hand-made records with negative variances, zero
// opacity and a zero covariance.
std::vector<Splat> variedSplats(int n) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pos(-5.0f, 5.0f), scale(0.001f, 0.5f), unit(-1.0f, 1.0f), opacity(0.0f, 1.7f);
  std::vector<Splat> splats;
  for (int i = 0; i < n; ++i) {
    splats.push_back(packSplat({pos(rng), pos(rng), pos(rng)}, {scale(rng), scale(rng), scale(rng)},
                               {unit(rng), unit(rng), unit(rng), unit(rng)}, {0.3f, 0.6f, 0.9f}, opacity(rng)));
  }
  Splat odd = splats[0];
  odd.covA = {floatToHalf(-0.25f), floatToHalf(0.125f), 0};
  odd.covB = {floatToHalf(1.0f), 0, floatToHalf(-2.0f)};
  odd.color.a = 0;
  splats.push_back(odd);
  Splat flat = splats[1];
  flat.covA = {0, 0, 0};
  flat.covB = {0, 0, 0};
  splats.push_back(flat);
  return splats;
}

TEST_F(TinyLodLeavesGpu, ThePassWritesTheCpusLeafRecords) {
  const std::vector<Splat> splats = variedSplats(3000);
  const auto n = static_cast<std::uint32_t>(splats.size());
  const LoadedScene scene = deviceScene(splats);
  const std::optional<std::vector<std::byte>> leaves = services->buildTinyLodLeaves(scene);
  ASSERT_TRUE(leaves);
  ASSERT_EQ(leaves->size(), std::size_t{n} * NIMBREL_TINY_LOD_LEAF_BYTES);
  const std::vector<std::byte> expected = tinyLodLeafRecords(splats.data(), n);
  for (std::uint32_t i = 0; i < n; ++i) {
    float got[NIMBREL_TINY_LOD_LEAF_WORDS], want[NIMBREL_TINY_LOD_LEAF_WORDS];
    std::memcpy(got, leaves->data() + std::size_t{i} * NIMBREL_TINY_LOD_LEAF_BYTES, sizeof got);
    std::memcpy(want, expected.data() + std::size_t{i} * NIMBREL_TINY_LOD_LEAF_BYTES, sizeof want);
    for (unsigned w = 0; w < NIMBREL_TINY_LOD_LEAF_WORDS; ++w) {
      if (w == NIMBREL_TINY_LOD_LEAF_FEATURE_SIZE_WORD) {
        // The device's acos and cos may differ from the C library's in the last bits.
        ASSERT_NEAR(got[w], want[w], 1e-5f * want[w]) << "splat " << i;
      } else {
        ASSERT_EQ(std::memcmp(&got[w], &want[w], 4), 0) << "splat " << i << " word " << w << ": " << got[w];
      }
    }
  }
  const auto passes = recorder.passesLabelled("Build Tiny LOD Leaves");
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].function, "buildTinyLodLeafData");
  EXPECT_EQ(passes[0].threads, n);
  EXPECT_EQ(passes[0].values.at(2), n);
}

// When the native build fails, the fallback builds from the device's leaves and installs the tree
// the CPU fallback would make (axis-aligned splats, whose leaves both sides compute exactly).
TEST_F(TinyLodLeavesGpu, TheFallbackBuildsFromTheDevicesLeaves) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> pos(-10.0f, 10.0f), scale(0.01f, 0.4f), opacity(0.05f, 1.0f);
  std::vector<Splat> splats;
  for (int i = 0; i < 2000; ++i) {
    splats.push_back(packSplat({pos(rng), pos(rng), pos(rng)}, {scale(rng), scale(rng), scale(rng)}, {0, 0, 0, 1},
                               {0.2f, 0.4f, 0.8f}, opacity(rng)));
  }
  LoadedScene scene = deviceScene(splats);
  TinyLodBuilders builders = defaultTinyLodBuilders();
  builders.native = [](const void*, std::uint32_t, const std::uint16_t*, std::uint32_t, TinyLodOutput*, float,
                       float) { return TINY_LOD_NO_SINGLE_ROOT; };
  buildTinyLodCpu(*services, scene, 1.5f, 250.0f, builders);
  ASSERT_TRUE(scene.hasLodTree);
  EXPECT_EQ(recorder.passesLabelled("Build Tiny LOD Leaves").size(), 1u);

  TinyLodOutput cpu{};
  ASSERT_EQ(tinyLodBuildFallback(splats.data(), 2000, nullptr, 0, &cpu, 1.5f), TINY_LOD_OK);
  ASSERT_EQ(scene.splatCount, static_cast<std::int64_t>(cpu.count));
  const auto* splatBytes = static_cast<const std::byte*>(cpu.splats);
  const auto* nodeBytes = static_cast<const std::byte*>(cpu.nodes);
  EXPECT_EQ(contents(scene.splatBuf), std::vector<std::byte>(splatBytes, splatBytes + cpu.splat_bytes));
  EXPECT_EQ(contents(scene.lodNodesBuf), std::vector<std::byte>(nodeBytes, nodeBytes + 16 * cpu.node_count));
  tiny_lod_output_free(&cpu);
}

}  // namespace
}  // namespace nimbrel
