// The LOD job's choice between the GPU cut and the CPU cut on a loaded scene, headless on PoCL:
// a trusted GPU cut is sorted and published; each fallback (waves out before the tree's depth,
// a sparse cut, a drop against the last cut, a filled budget) publishes the CPU cut instead.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/renderer/lod_traversal.h"
#include "app/renderer/renderer_test_loop.h"

namespace nimbrel {
namespace {

using testing::RendererLoad;
using testing::scatteredScene;

class RendererGpuCut : public RendererLoad {
 protected:
  void SetUp() override {
    device = cutDevice();
    RendererLoad::SetUp();
    loadAndWait(write(scatteredScene(3000)));
    ASSERT_TRUE(renderer->hasLodTree);
    renderer->isInitialAnimationComplete = true;
    renderer->lodPredictiveTraversalEnabled = false;  // cuts for the eye as given
    renderer->lodGpuTraversalDebug = true;
    u = frameUniforms();
    eye = cameraPose(renderer->camera).eye;
  }

  // The CPU cut the job would make with the renderer's settings and `budget`.
  std::vector<std::uint32_t> cpuCut(std::int64_t budget) const {
    return traverseLodCpu(renderer->lodCompactNodesPtr, renderer->splatCount, budget, eye,
                          renderer->lodQualityMultiplier, lodPixelScale(u));
  }

  // One forced cut-and-sort; returns what the job printed about its GPU cut.
  std::string cutAndSort() {
    printed.str("");
    now += 1;
    renderer->requestSort(u, eye, now, 0, true);
    waitForIdleSort();
    return printed.str();
  }

  std::vector<std::uint32_t> storedSelection() {
    return download<std::uint32_t>(*renderer->lodSelectedIndicesBuf,
                                   static_cast<std::size_t>(renderer->visibleCountForDraw));
  }

  // The traversal runs on PoCL as it would on a GPU: the renderer is told it has one.
  virtual ComputeDeviceProfile cutDevice() const {
    return {compute::DeviceType::gpu, std::uint64_t{8} << 30, 64};
  }

  Uniforms u;
  Vec3 eye;
};

TEST_F(RendererGpuCut, ATrustedGpuCutIsSortedAndPublished) {
  const auto whole = cpuCut(renderer->splatCount);
  ASSERT_GT(whole.size(), 100u);
  renderer->maxSplatBudget = static_cast<std::uint32_t>(whole.size()) + 10;
  renderer->lodGpuHybridMinSelectedCount = 1;
  const std::string said = cutAndSort();
  EXPECT_NE(said.find("LOD GPU cut: accepted, selected " + std::to_string(whole.size())), std::string::npos) << said;
  EXPECT_EQ(recorder.passesLabelled("LOD Traverse Reset").size(), 1u);
  // The budget holds the whole cut, so the GPU selects the CPU cut's nodes, in an order of its own.
  expectPublishedOrderIsCut(u, whole);
  const auto stored = storedSelection();
  EXPECT_EQ(std::set<std::uint32_t>(stored.begin(), stored.end()), std::set<std::uint32_t>(whole.begin(), whole.end()));
  EXPECT_EQ(renderer->lodGpuLastAcceptedSelectedCount, static_cast<std::int64_t>(whole.size()));
}

TEST_F(RendererGpuCut, EachFallbackPublishesTheCpuCut) {
  const auto whole = cpuCut(renderer->splatCount);
  ASSERT_GT(whole.size(), 100u);
  const auto budgetOfWholeCut = static_cast<std::uint32_t>(whole.size());
  struct Case {
    std::string name;
    std::function<void(SplatRenderer&)> set;
    std::string said;  // the start of the job's line about its GPU cut; empty: no GPU cut tried
  };
  const Case cases[] = {
      {"the waves run out before the tree's depth",
       [](SplatRenderer& r) { r.lodGpuTraversalMaxIterations = 1; }, "LOD GPU cut: failed"},
      {"fewer than the least count (250,000 by default)", [](SplatRenderer&) {}, "LOD GPU cut: sparse"},
      {"a drop below 0.7 of the last cut",
       [&](SplatRenderer& r) {
         r.lodGpuHybridMinSelectedCount = 1;
         r.lodGpuLastAcceptedSelectedCount = static_cast<std::int64_t>(whole.size()) * 2;
       },
       "LOD GPU cut: sparse"},
      {"a cut that fills the budget",
       [&](SplatRenderer& r) {
         r.lodGpuHybridMinSelectedCount = 1;
         r.maxSplatBudget = budgetOfWholeCut;
       },
       "LOD GPU cut: saturated"},
      {"the GPU cut off", [](SplatRenderer& r) { r.useGpuLodTraversalNonPaged = false; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renderer->maxSplatBudget = budgetOfWholeCut + 10;
    renderer->lodGpuTraversalMaxIterations = 24;
    renderer->lodGpuHybridMinSelectedCount = 250'000;
    renderer->useGpuLodTraversalNonPaged = true;
    renderer->lodGpuLastAcceptedSelectedCount = 0;
    c.set(*renderer);
    recorder.clear();
    const std::string said = cutAndSort();
    if (c.said.empty()) {
      EXPECT_TRUE(recorder.passesLabelled("LOD Traverse").empty());
      EXPECT_EQ(said.find("LOD GPU cut"), std::string::npos) << said;
    } else {
      EXPECT_EQ(recorder.passesLabelled("LOD Traverse Reset").size(), 1u);
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    // The CPU cut, in the CPU cut's own order, is what the job stored and sorted.
    const auto cpu = cpuCut(renderer->maxSplatBudget);
    EXPECT_EQ(storedSelection(), cpu);
    expectPublishedOrderIsCut(u, cpu);
    EXPECT_EQ(renderer->lodGpuLastAcceptedSelectedCount, static_cast<std::int64_t>(cpu.size()));
  }
}

class RendererCpuDeviceCut : public RendererGpuCut {
 protected:
  ComputeDeviceProfile cutDevice() const override { return {compute::DeviceType::cpu, std::uint64_t{8} << 30, 8}; }
};

// On a CPU device every cut is the CPU cut, even one the GPU traversal would have made and kept.
TEST_F(RendererCpuDeviceCut, CutsOnTheCpuWithoutTryingTheTraversal) {
  const auto whole = cpuCut(renderer->splatCount);
  ASSERT_GT(whole.size(), 100u);
  for (const std::uint32_t budget : {static_cast<std::uint32_t>(whole.size()) + 10, 500u}) {
    SCOPED_TRACE(budget);
    renderer->maxSplatBudget = budget;
    renderer->lodGpuHybridMinSelectedCount = 1;
    recorder.clear();
    const std::string said = cutAndSort();
    EXPECT_TRUE(recorder.passesLabelled("LOD Traverse").empty());
    EXPECT_EQ(said.find("LOD GPU cut"), std::string::npos) << said;
    const auto cpu = cpuCut(budget);
    EXPECT_EQ(storedSelection(), cpu);
    expectPublishedOrderIsCut(u, cpu);
    EXPECT_EQ(renderer->lodGpuLastAcceptedSelectedCount, static_cast<std::int64_t>(cpu.size()));
  }
}

}  // namespace
}  // namespace nimbrel
