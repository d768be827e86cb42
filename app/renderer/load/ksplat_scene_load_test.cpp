/*
 * Runs the real loader on small KSplat files written to a temporary directory, with a fake
 * renderer that logs calls and holds main-queue tasks until the test runs them. That split lets a
 * test look at the state between the end of loadKSplat and the delivery of the scene. The cases
 * cover a full load, a capped one, a cap of zero, the choice of LOD builder, and failures that
 * must leave an earlier scene in place.
 */
#include "app/renderer/load/ksplat_scene_load.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/formats/ksplat.h"
#include "app/formats/ksplat_test_support.h"
#include "app/renderer/load/fake_renderer_services.h"
#include "app/splat/half.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace nimbrel {
namespace {

using ksplattest::Bytes;
using ksplattest::Section;

class KSplatSceneLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running at the same time out of each
    // other's files, and TearDown can remove the whole directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("ksplat-load-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Records the pause instead of sleeping, so a test can check both that it was asked for and
    // how long it was.
    options.wait = [this](std::chrono::nanoseconds d) { waits.push_back(d); };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string writeScene(const Bytes& bytes, const std::string& name = "scene.ksplat") {
    const auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the loader opens the path. Writing the same name again replaces the old content, which the
    // LOD cases rely on.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  // A machine whose memory cap allows `splats` splats at 640 bytes each.
  void capTo(std::int64_t splats) {
    // The integer division rounds down, and the + 1 makes up for the lost fraction. For zero
    // splats it leaves 1 free byte.
    const std::uint64_t freeBytes = static_cast<std::uint64_t>(splats) * 320 * 100 / 85 + 1;
    renderer.memoryStatistics.freeAndInactiveBytes = [freeBytes] {
      return std::optional<std::uint64_t>(freeBytes);
    };
  }

  // Splat i sits at x = i, so a test can tell which splats were kept and in what order. The SH
  // value 0.25 is exact in half precision, which allows an equality check after decoding.
  static Bytes scene(int count, int shDegree) {
    Section s{.shDegree = shDegree};
    for (int i = 0; i < count; ++i) {
      ksplattest::Splat sp;
      sp.position = {static_cast<float>(i), 0, 0};
      for (int k = 0; k < ksplattest::components(shDegree); ++k) sp.sh.push_back(0.25f);
      s.splats.push_back(sp);
    }
    return ksplattest::write({.level = 1, .sections = {s}});
  }

  FakeRendererServices renderer;
  KSplatLoadOptions options;
  std::vector<std::chrono::nanoseconds> waits;
  std::filesystem::path dir_;
};

TEST_F(KSplatSceneLoad, InstallsTheSceneAndFinishesOnTheMainQueue) {
  const Bytes bytes = scene(5, 1);
  loadKSplat(renderer, writeScene(bytes), options);
  EXPECT_EQ(renderer.calls, std::vector<std::string>{"buildLodTreeGpu"});
  EXPECT_TRUE(waits.empty());
  // The scene reaches the renderer only on the main thread, with the end of the load.
  EXPECT_EQ(renderer.scene.splatBuf, nullptr);
  ASSERT_EQ(renderer.mainQueue.size(), 1u);
  renderer.drainMainQueue();
  EXPECT_EQ(renderer.calls.back(), "finishLoad 5");
  EXPECT_TRUE(renderer.notices.empty());
  EXPECT_EQ(renderer.scene.splatCount, 5);
  EXPECT_EQ(renderer.scene.cap, std::nullopt);
  const auto splats = FakeRendererServices::contents<Splat>(renderer.scene.splatBuf);
  // Decoding the same bytes directly gives the reference, so this checks that the loader passes
  // the splats through unchanged, not that the decoder is right.
  const KSplatDecoded expected = decodeKSplat(bytes, parseKSplatHeader(bytes), 5);
  ASSERT_EQ(splats.size(), 5u);
  EXPECT_EQ(std::memcmp(splats.data(), expected.splats.data(), 5 * sizeof(Splat)), 0);
  EXPECT_EQ(renderer.scene.shDegree, 1);
  const auto sh = FakeRendererServices::contents<std::uint16_t>(renderer.scene.shCoefBuf);
  // Degree 1 adds 3 coefficients for each of 3 colour channels, 9 values per splat and 45 for the
  // 5 splats.
  ASSERT_EQ(sh.size(), 5u * 9);
  EXPECT_EQ(halfToFloat(sh[0]), 0.25f);
}

TEST_F(KSplatSceneLoad, CappedSceneKeepsTheFirstSplatsAndPostsTheNoticeFirst) {
  capTo(3);
  loadKSplat(renderer, writeScene(scene(8, 0)), options);
  EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(100'000'000)});
  ASSERT_EQ(renderer.mainQueue.size(), 2u);
  // Runs only the first task by hand, which proves that the notice comes before the scene: the
  // splat buffer is still null until the rest is drained.
  renderer.mainQueue.front()();
  renderer.mainQueue.erase(renderer.mainQueue.begin());
  EXPECT_EQ(renderer.notices, (std::vector<SceneCap>{{8, 3}}));
  EXPECT_EQ(renderer.scene.splatBuf, nullptr);
  renderer.drainMainQueue();
  EXPECT_EQ(renderer.calls.back(), "finishLoad 3");
  EXPECT_EQ(renderer.scene.splatCount, 3);
  EXPECT_EQ(renderer.scene.cap, (SceneCap{8, 3}));
  const auto splats = FakeRendererServices::contents<Splat>(renderer.scene.splatBuf);
  ASSERT_EQ(splats.size(), 3u);
  // The third splat was written at x = 2, so the cap kept the first three in file order. The
  // tolerance allows for a small encoding error.
  EXPECT_NEAR(splats[2].position[0], 2.0f, 1e-3);
  // Without SH in the file there is no SH buffer.
  EXPECT_EQ(renderer.scene.shDegree, 0);
  EXPECT_EQ(renderer.scene.shCoefBuf, nullptr);
}

TEST_F(KSplatSceneLoad, NoRoomForOneSplatPostsTheNoticeThenFails) {
  capTo(0);
  renderer.scene.splatCount = 77;  // an earlier scene, which must survive the failure
  try {
    loadKSplat(renderer, writeScene(scene(4, 0)), options);
    FAIL() << "loaded";
  } catch (const PlatformError& e) {
    EXPECT_TRUE(e.is("KSPLAT", 5));
    EXPECT_STREQ(e.what(), "KSplat: target point cap is zero");
  }
  // With a cap of 0 against 4 splats, the notice is posted before the decode throws, so the queue
  // holds the notice and no finishLoad.
  renderer.drainMainQueue();
  EXPECT_EQ(renderer.notices, (std::vector<SceneCap>{{4, 0}}));
  EXPECT_EQ(renderer.scene.splatCount, 77);
  EXPECT_TRUE(renderer.calls.empty());
}

TEST_F(KSplatSceneLoad, LodChoices) {
  struct Case {
    const char* what;
    int splats;
    bool lodOn, forceCpu, gpuSucceeds;
    std::vector<std::string> calls;
  };
  // When the GPU build reports failure, both builders are logged, in that order. Forcing the CPU
  // leaves the GPU out even though it would succeed.
  const Case cases[] = {
      {"one splat: the GPU build declines", 1, true, false, false,
       {"buildLodTreeGpu", "buildTinyLodCpu 1.500000"}},
      {"CPU build forced", 4, true, true, true, {"buildTinyLodCpu 1.500000"}},
      {"LOD off", 4, false, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRendererServices r;
    r.enableLodRenderingPath = c.lodOn;
    r.forceCpuLodBuild = c.forceCpu;
    r.gpuLodBuildSucceeds = c.gpuSucceeds;
    // An earlier scene's tree, which the new scene must not keep.
    r.scene.hasLodTree = true;
    // Static, so the pointer stored in the earlier scene stays valid throughout the loop.
    static const CompactLodNode node{};
    r.scene.lodCompactNodesPtr = &node;
    r.scene.lodNodesBuf = std::make_shared<FakeGpuBuffer>(std::vector<std::byte>(16));
    loadKSplat(r, writeScene(scene(c.splats, 0)), options);
    // Compared before draining, because finishLoad adds its own entry to calls.
    EXPECT_EQ(r.calls, c.calls);
    r.drainMainQueue();
    // No builder runs here, so the empty fields show that the new scene replaces the old one whole
    // instead of being merged into it.
    if (!c.lodOn) {
      EXPECT_FALSE(r.scene.hasLodTree);
      EXPECT_EQ(r.scene.lodNodesBuf, nullptr);
      EXPECT_EQ(r.scene.lodCompactNodesPtr, nullptr);
    }
  }
}

TEST_F(KSplatSceneLoad, FailuresLeaveTheSceneAsItWas) {
  renderer.refuseBuffers = true;
  renderer.scene.splatCount = 9;
  try {
    loadKSplat(renderer, writeScene(scene(2, 0)), options);
    FAIL() << "loaded";
  } catch (const PlatformError& e) {
    EXPECT_TRUE(e.is("KSPLAT", 9));
    EXPECT_STREQ(e.what(), "Failed to create KSplat output buffer");
  }
  EXPECT_EQ(renderer.scene.splatCount, 9);
  // The buffer is refused before the scene is posted, and this uncapped load has no notice, so
  // nothing is queued.
  EXPECT_TRUE(renderer.mainQueue.empty());

  // Buffers work again, so the next two failures come from the input: a missing file gives a POSIX
  // error, and 100 zero bytes give a KSPLAT one.
  renderer.refuseBuffers = false;
  try {
    loadKSplat(renderer, (dir_ / "missing.ksplat").string(), options);
    FAIL() << "loaded";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.domain(), "POSIX");
  }
  try {
    loadKSplat(renderer, writeScene(Bytes(100, 0)), options);
    FAIL() << "loaded";
  } catch (const PlatformError& e) {
    EXPECT_TRUE(e.is("KSPLAT", 1));
  }
  EXPECT_EQ(renderer.scene.splatCount, 9);
}

}  // namespace
}  // namespace nimbrel
