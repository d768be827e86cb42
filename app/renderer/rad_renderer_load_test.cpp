// SplatRenderer loading RAD files, headless on PoCL: from a local file and from a loopback HTTP
// server, to a published draw order of the file's own LOD tree.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "app/base/test_support.h"
#include "app/rad/rad_reader.h"
#include "app/rad/test_http_server.h"
#include "app/renderer/lod/lod_traversal.h"
#include "app/renderer/renderer_test_loop.h"

namespace nimbrel {
namespace {

using testing::RendererLoad;

std::string fixture(const std::string& name) { return std::string(NIMBREL_SOURCE_DIR) + "/testdata/rad/" + name; }

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RADRendererLoad : public RendererLoad {
 protected:
  // The scene as installed must be the file's: its splats, its SH and its tree.
  void expectTheFilesScene(const std::string& file) {
    ASSERT_EQ(completed, 1) << printed.str();
    EXPECT_TRUE(failures.empty());
    const std::string text = fileBytes(file);
    const RADDecodedScene expected =
        decodeRADContainer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), INT64_MAX, true);
    const auto count = static_cast<std::int64_t>(expected.splats.size());
    ASSERT_EQ(renderer->stats().splatCount, count);
    const auto splats = download<Splat>(*renderer->sceneSnapshot()->splats, expected.splats.size());
    EXPECT_EQ(std::memcmp(splats.data(), expected.splats.data(), splats.size() * sizeof(Splat)), 0);
    EXPECT_EQ(renderer->stats().shDegree, expected.shDegree);
    ASSERT_TRUE(renderer->stats().hasLodTree);
    ASSERT_NE(renderer->sceneSnapshot()->nodes, nullptr);
    EXPECT_EQ(std::memcmp(renderer->sceneSnapshot()->nodes, expected.lodNodes->data(), count * sizeof(CompactLodNode)), 0);
  }

  // A LOD sort draws exactly the CPU cut for the current eye, farthest first.
  void expectASortedCut() {
    renderer->settings().maxSplatBudget = 40;
    const Uniforms u = frameUniforms();
    const Vec3 eye = cameraPose(renderer->camera()).eye;
    renderer->requestSort(u, eye, now, 0, false);
    waitForIdleSort();
    EXPECT_EQ(renderer->stats().readBufferIndex, 2);
    const auto cut = traverseLodCpu(renderer->sceneSnapshot()->nodes, renderer->stats().splatCount, 40, eye,
                                    renderer->settings().lodQualityMultiplier, lodPixelScale(u));
    ASSERT_FALSE(cut.empty());
    expectPublishedOrderIsCut(u, cut);
  }
};

TEST_F(RADRendererLoad, ALocalFileLoadsWholeWithItsTreeAndSortsItsCut) {
  renderer->settings().paged = false;
  for (const char* name : {"scene-sh3.rad", "scene-sh0.rad"}) {
    SCOPED_TRACE(name);
    completed = 0;
    loadAndWait(fixture(name));
    expectTheFilesScene(fixture(name));
    expectASortedCut();
  }
  // A file URL names the same file.
  completed = 0;
  loadAndWait("file://" + fixture("scene-sh3.rad"));
  expectTheFilesScene(fixture("scene-sh3.rad"));
}

// A RAD load starts a new reveal generation with nothing to reveal: a reveal the scene before it
// had asked for never reaches the new scene.
TEST_F(RADRendererLoad, ALoadEndsTheRevealOfTheSceneBefore) {
  int revealed = 0;
  renderer->settings().paged = false;
  renderer->callbacks().onInitialRADRevealReady = [&] { ++revealed; };
  renderer->startInitialRADReveal(3);
  const std::uint64_t before = renderer->initialRADRevealGeneration();
  loadAndWait(fixture("scene-sh0.rad"));
  ASSERT_EQ(completed, 1);
  EXPECT_NE(renderer->initialRADRevealGeneration(), before);
  EXPECT_FALSE(renderer->isInitialRADRevealPending());
  renderer->deliverInitialRADReveal(before);
  renderer->checkInitialRADReveal(std::vector<std::int32_t>{0, 1, 2});
  main.runAll();
  EXPECT_EQ(revealed, 0);
}

TEST_F(RADRendererLoad, ARemoteFileLoadsWholeOverHttp) {
  renderer->settings().paged = false;
  const base::testing::FreshCacheFolder cache;
  const std::string content = fileBytes(fixture("scene-sh3.rad"));
  TestHttpServer server([&](const TestHttpRequest& r) { return serveRange(content, r); });
  loadAndWait(server.url("/scenes/scene-sh3.rad"));
  expectTheFilesScene(fixture("scene-sh3.rad"));
  expectASortedCut();
  // The cache key rides in the fragment, which does not hide the file's kind.
  completed = 0;
  loadAndWait(server.url("/scenes/scene-sh3.rad#radCacheKey=scene"));
  expectTheFilesScene(fixture("scene-sh3.rad"));
}

TEST_F(RADRendererLoad, RemoteFailuresShowLinkBrokenAndBadFilesFormatNotSupported) {
  const base::testing::FreshCacheFolder cache;
  TestHttpServer missing([](const TestHttpRequest&) {
    TestHttpReply reply;
    reply.status = 404;
    return reply;
  });
  loadAndWait(missing.url("/gone.rad"));
  EXPECT_EQ(failures, std::vector<std::string>{"Load Failed / Link Broken"});
  EXPECT_EQ(completed, 0);

  failures.clear();
  printed.str("");
  loadAndWait(write(testing::Bytes(8, 0), "zero.rad"));
  EXPECT_EQ(failures, std::vector<std::string>{"Load Failed / Format not supported."});
  EXPECT_EQ(printed.str(), "Error loading splats: RAD: bad magic 0x00000000\n");
}

}  // namespace
}  // namespace nimbrel
