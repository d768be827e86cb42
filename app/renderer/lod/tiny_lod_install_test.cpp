/*
 * Runs the tiny LOD build against a fake renderer and checks which builder ran, what ended up in
 * the scene and that the optimisation state was switched off again. Scenes are synthetic rows of
 * splats whose position and SH both encode the splat's index, so a re-ordered tree can be checked
 * against its source. Builders are swapped for stubs that return a chosen status or wrappers that
 * note the call and pass it on, while the fake's switches refuse reads or buffers or supply a leaf
 * pass.
 */
#include "app/renderer/lod/tiny_lod_install.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "app/renderer/load/fake_renderer_services.h"
#include "app/cpu-lod/tiny_lod_tree.h"
#include "app/renderer/lod/lod_traversal.h"
#include "app/splat/half.h"

namespace nimbrel {
namespace {

// n splats in a row with small round covariances; SH halves numbered per splat when degree > 0.
LoadedScene decodedScene(int n, int shDegree = 0, float firstCovariance = 0.01f) {
  std::vector<Splat> splats(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Splat& s = splats[static_cast<std::size_t>(i)];
    // Steps of 3 make x name the splat: x = 21 is splat 7.
    s.position[0] = static_cast<float>(i) * 3.0f;
    s.color = {floatToHalf(0.5f), floatToHalf(0.5f), floatToHalf(0.5f), floatToHalf(0.8f)};
    // Only the first splat can differ, which lets a test push a single covariance past the native
    // limit.
    const std::uint16_t v = floatToHalf(i == 0 ? firstCovariance : 0.01f);
    // The same value on the diagonal and zeros elsewhere make the covariance round.
    s.covA = {v, 0, 0};
    s.covB = {v, 0, v};
  }
  LoadedScene scene;
  scene.splatCount = n;
  const auto* bytes = reinterpret_cast<const std::byte*>(splats.data());
  // 32 is the size of a packed Splat, the same stride the build checks its copy against.
  scene.splatBuf = std::make_shared<FakeGpuBuffer>(std::vector<std::byte>(bytes, bytes + 32 * splats.size()));
  if (shDegree > 0) {
    // Must match the build's own count, or the SH buffer would be too short and be ignored: degree
    // 1 gives (2 * 2 - 1) * 3 = 9.
    const int c = ((shDegree + 1) * (shDegree + 1) - 1) * 3;
    // Splat i owns the c halves from i * c on, all holding i; such small whole numbers are exact
    // as halves.
    std::vector<std::uint16_t> sh(static_cast<std::size_t>(n * c));
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < c; ++k) sh[static_cast<std::size_t>(i * c + k)] = floatToHalf(static_cast<float>(i));
    const auto* b = reinterpret_cast<const std::byte*>(sh.data());
    scene.shCoefBuf = std::make_shared<FakeGpuBuffer>(std::vector<std::byte>(b, b + 2 * sh.size()));
    scene.shDegree = shDegree;
  }
  return scene;
}

TEST(TinyLodInstall, InstallsTheTreeWithReorderedSH) {
  FakeRendererServices renderer;
  LoadedScene scene = decodedScene(50, 1);
  buildTinyLodCpu(renderer, scene, 1.5f);
  ASSERT_TRUE(scene.hasLodTree);
  // The tree keeps the 50 splats as leaves and adds inner nodes, so the count has to grow.
  EXPECT_GT(scene.splatCount, 50);
  // Splats, nodes and SH share one index, so each buffer is the new count times its own stride:
  // 32, 16 and 9 * 2 bytes.
  EXPECT_EQ(scene.splatBuf->length(), static_cast<std::size_t>(scene.splatCount) * 32);
  EXPECT_EQ(scene.lodNodesBuf->length(), static_cast<std::size_t>(scene.splatCount) * 16);
  EXPECT_EQ(scene.shCoefBuf->length(), static_cast<std::size_t>(scene.splatCount) * 9 * 2);
  ASSERT_NE(scene.lodCompactNodesPtr, nullptr);
  EXPECT_TRUE(isLodTreeValid(scene.lodCompactNodesPtr, scene.splatCount));
  // Each leaf's SH is its own splat's: the value equals its x / 3.
  const auto splats = FakeRendererServices::contents<Splat>(scene.splatBuf);
  const auto sh = FakeRendererServices::contents<std::uint16_t>(scene.shCoefBuf);
  for (std::int64_t k = 0; k < scene.splatCount; ++k) {
    // Inner nodes stand for several splats, so their SH has no single source to compare with.
    if (scene.lodCompactNodesPtr[k].childCount != 0) continue;
    // Element k * 9 is the node's first coefficient. A leaf at x = 21 must hold 7; any other value
    // means the SH did not move along with its splat.
    EXPECT_EQ(halfToFloat(sh[static_cast<std::size_t>(k * 9)]), splats[static_cast<std::size_t>(k)].position[0] / 3.0f);
  }
  // One pair only: the native build succeeded and no second run was started.
  EXPECT_EQ(renderer.calls, (std::vector<std::string>{"optimization on", "optimization off"}));
  // A scene with a tree is left alone.
  const auto before = scene.splatBuf;
  // The same buffer pointer afterwards shows that nothing was rebuilt or swapped.
  buildTinyLodCpu(renderer, scene, 1.5f);
  EXPECT_EQ(scene.splatBuf, before);
}

TEST(TinyLodInstall, FailuresChooseBetweenFallbackAndNoTree) {
  struct Case {
    const char* name;
    std::int32_t nativeStatus;
    bool fallbackRuns;
    bool tree;
  };
  // Memory and exception failures stop at once, while failures over the tree's shape hand over to
  // the fallback, which succeeds here.
  const Case cases[] = {{"out of memory", TINY_LOD_OUT_OF_MEMORY, false, false},
                        {"exception", TINY_LOD_EXCEPTION, false, false},
                        {"no single root", TINY_LOD_NO_SINGLE_ROOT, true, true},
                        {"too few leaves", TINY_LOD_TOO_FEW_LEAVES, true, true}};
  for (const Case& c : cases) {
    // A new renderer per case, so that calls.back() below speaks of this build alone.
    FakeRendererServices renderer;
    LoadedScene scene = decodedScene(10);
    bool fallbackRan = false;
    TinyLodBuilders builders = defaultTinyLodBuilders();
    // The stub leaves the output as it got it, zeroed, so the build must decide by status alone
    // and still be able to free it.
    builders.native = [&](const void*, std::uint32_t, const std::uint16_t*, std::uint32_t, TinyLodOutput*, float,
                          float) { return c.nativeStatus; };
    // Copied before the member is replaced; calling builders.fallback from inside the wrapper
    // would call the wrapper itself.
    const auto realFallback = builders.fallback;
    builders.fallback = [&](const void* s, std::uint32_t n, const std::uint16_t* sh, std::uint32_t k,
                            TinyLodOutput* out, float base) {
      fallbackRan = true;
      return realFallback(s, n, sh, k, out, base);
    };
    buildTinyLodCpu(renderer, scene, 1.5f, 250.0f, builders);
    EXPECT_EQ(fallbackRan, c.fallbackRuns) << c.name;
    EXPECT_EQ(scene.hasLodTree, c.tree) << c.name;
    // Inner nodes push the count past 10 exactly when a tree was installed.
    EXPECT_EQ(scene.splatCount > 10, c.tree) << c.name;
    EXPECT_EQ(renderer.calls.back(), "optimization off") << c.name;
  }
}

// The leaf records of the scene's splats, as the device's pass makes them.
std::vector<std::byte> leafRecords(const LoadedScene& scene) {
  // Takes the fake's bytes directly instead of through readBuffer, so the leaf pass still works
  // while reads are refused.
  const auto& bytes = static_cast<const FakeGpuBuffer&>(*scene.splatBuf).bytes;
  return tinyLodLeafRecords(bytes.data(), static_cast<std::uint32_t>(scene.splatCount));
}

// With the device's leaf pass the fallback builds from its records, even when the splats have no
// CPU copy; without the pass it needs the copy.
TEST(TinyLodInstall, TheFallbackTakesTheDevicesLeavesWhenItHasThem) {
  // refuseReads takes away the CPU copy and leafPass supplies the device records; together they
  // cover the four combinations of leaf sources.
  struct Case {
    const char* name;
    bool leafPass;
    bool refuseReads;
    const char* fallbackRan;  // "leaves", "splats" or ""
  };
  const Case cases[] = {{"leaf pass", true, false, "leaves"},
                        {"leaf pass, no CPU copy", true, true, "leaves"},
                        {"no leaf pass", false, false, "splats"},
                        {"neither", false, true, ""}};
  // The tree the fallback makes over the splats themselves, with their SH.
  LoadedScene reference = decodedScene(40, 1);
  FakeRendererServices plain;
  TinyLodBuilders failingNative = defaultTinyLodBuilders();
  failingNative.native = [](const void*, std::uint32_t, const std::uint16_t*, std::uint32_t, TinyLodOutput*, float,
                            float) { return TINY_LOD_NO_SINGLE_ROOT; };
  // This renderer gets no leaf pass, so the reference comes from the splats path that the other
  // cases are measured against.
  buildTinyLodCpu(plain, reference, 1.5f, 250.0f, failingNative);
  ASSERT_TRUE(reference.hasLodTree);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRendererServices renderer;
    if (c.leafPass) renderer.leafPass = [](const LoadedScene& scene) { return leafRecords(scene); };
    LoadedScene scene = decodedScene(40, 1);
    std::string ran;
    TinyLodBuilders builders = failingNative;
    // Both real builders are kept so the wrappers can note which one ran and still produce a true
    // tree.
    const auto fromSplats = builders.fallback;
    const auto fromLeaves = builders.fallbackFromLeaves;
    builders.fallback = [&](const void* s, std::uint32_t n, const std::uint16_t* sh, std::uint32_t k,
                            TinyLodOutput* out, float base) {
      ran = "splats";
      return fromSplats(s, n, sh, k, out, base);
    };
    builders.fallbackFromLeaves = [&](const void* l, std::uint32_t n, const std::uint16_t* sh, std::uint32_t k,
                                      TinyLodOutput* out, float base) {
      ran = "leaves";
      return fromLeaves(l, n, sh, k, out, base);
    };
    // The fake refuses every read: without a copy of the splats there is none of the SH either.
    renderer.refuseReads = c.refuseReads;
    buildTinyLodCpu(renderer, scene, 1.5f, 250.0f, builders);
    EXPECT_EQ(ran, c.fallbackRan);
    EXPECT_EQ(renderer.calls.back(), "optimization off");
    // With neither source no builder is called, and the scene must keep its 40 decoded splats.
    if (ran.empty()) {
      EXPECT_FALSE(scene.hasLodTree);
      EXPECT_EQ(scene.splatCount, 40);
      continue;
    }
    ASSERT_TRUE(scene.hasLodTree);
    ASSERT_EQ(scene.splatCount, reference.splatCount);
    // Compared byte for byte: leaf records must lead to the same tree as the splats they were made
    // from, in the same order.
    EXPECT_EQ(FakeRendererServices::contents<std::byte>(scene.splatBuf),
              FakeRendererServices::contents<std::byte>(reference.splatBuf));
    EXPECT_EQ(FakeRendererServices::contents<std::byte>(scene.lodNodesBuf),
              FakeRendererServices::contents<std::byte>(reference.lodNodesBuf));
    // SH re-ordered with the tree whenever they could be read.
    EXPECT_EQ(scene.shCoefBuf->length(),
              static_cast<std::size_t>(c.refuseReads ? 40 : scene.splatCount) * 9 * 2);
  }
}

TEST(TinyLodInstall, TheNativeCovarianceLimitFallsBackToKeepingEverySplat) {
  FakeRendererServices renderer;
  // The first covariance, 300, lies above the default maxCovariance of 250.
  LoadedScene scene = decodedScene(2, 0, 300.0f);
  buildTinyLodCpu(renderer, scene, 1.5f);
  ASSERT_TRUE(scene.hasLodTree);
  // Both splats survive as leaves under one root: 2 + 1 = 3.
  EXPECT_EQ(scene.splatCount, 3);
}

TEST(TinyLodInstall, SkipsScenesItCannotBuildAndClearsWithoutTheLodPath) {
  FakeRendererServices renderer;
  // One splat is below the minimum of 2. The build returns before switching the optimisation state
  // on, hence no calls at all.
  LoadedScene one = decodedScene(1);
  buildTinyLodCpu(renderer, one, 1.5f);
  EXPECT_FALSE(one.hasLodTree);
  EXPECT_TRUE(renderer.calls.empty());

  // No leaf pass is set either, so the fallback has nothing to build from.
  renderer.refuseReads = true;
  LoadedScene unreadable = decodedScene(10);
  buildTinyLodCpu(renderer, unreadable, 1.5f);
  EXPECT_FALSE(unreadable.hasLodTree);
  EXPECT_EQ(unreadable.splatCount, 10);

  renderer.refuseReads = false;
  // Reads work again and the builders can finish, but install gets no buffers, neither for the
  // native result nor for the fallback's.
  renderer.refuseBuffers = true;
  LoadedScene noBuffers = decodedScene(10);
  buildTinyLodCpu(renderer, noBuffers, 1.5f);
  EXPECT_FALSE(noBuffers.hasLodTree);
  EXPECT_EQ(noBuffers.splatCount, 10);

  renderer.enableLodRenderingPath = false;
  LoadedScene withTree = decodedScene(10);
  // A made-up tree: the node buffer only has to be non-null for the clearing to show.
  withTree.hasLodTree = true;
  withTree.lodNodesBuf = withTree.splatBuf;
  buildTinyLodCpu(renderer, withTree, 1.5f);
  EXPECT_FALSE(withTree.hasLodTree);
  EXPECT_EQ(withTree.lodNodesBuf, nullptr);
}

}  // namespace
}  // namespace nimbrel
