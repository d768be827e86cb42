// The LOD job's choice between the GPU cut and the CPU cut on a loaded scene, headless on PoCL:
// a trusted GPU cut is sorted and published; each fallback (waves out before the tree's depth,
// a sparse cut, a drop against the last cut, a filled budget) publishes the CPU cut instead.
#include <gtest/gtest.h>

#include <algorithm>

#include <set>
#include <string>

#include "app/renderer/lod/lod_traversal.h"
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
    ASSERT_TRUE(renderer->stats().hasLodTree);
    renderer->setInitialAnimationComplete(true);
    renderer->settings().lodPredictiveTraversalEnabled = false;  // cuts for the eye as given
    renderer->settings().lodGpuTraversalDebug = true;
    u = frameUniforms();
    eye = cameraPose(renderer->camera()).eye;
  }

  // The CPU cut the job would make with the renderer's settings and `budget`.
  std::vector<std::uint32_t> cpuCut(std::int64_t budget) const {
    return traverseLodCpu(renderer->sceneSnapshot()->nodes, renderer->stats().splatCount, budget, eye,
                          renderer->settings().lodQualityMultiplier, lodPixelScale(u));
  }

  // One forced cut-and-sort; returns what the job printed about its GPU cut.
  std::string cutAndSort() {
    printed.str("");
    now += 1;
    renderer->requestSort(u, eye, now, 0, true);
    waitForIdleSort();
    return printed.str();
  }

  // The cut the job kept, as a re-sort draws it: a sort of a still camera re-sorts the kept cut
  // without cutting again. Its nodes in index order.
  std::vector<std::uint32_t> keptSelection() {
    renderer->forceNextSort(false);
    now += 1;
    renderer->requestSort(u, eye, now, 0, false);
    waitForIdleSort();
    std::vector<std::uint32_t> nodes;
    for (const DepthIndex& d : publishedOrder()) nodes.push_back(d.index);
    std::sort(nodes.begin(), nodes.end());
    return nodes;
  }

  static std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> nodes) {
    std::sort(nodes.begin(), nodes.end());
    return nodes;
  }

  // The traversal runs on PoCL as it would on a GPU: the renderer is told it has one.
  virtual ComputeDeviceProfile cutDevice() const {
    return {compute::DeviceType::gpu, std::uint64_t{8} << 30, 64};
  }

  Uniforms u;
  Vec3 eye;
};

TEST_F(RendererGpuCut, ATrustedGpuCutIsSortedAndPublished) {
  const auto whole = cpuCut(renderer->stats().splatCount);
  ASSERT_GT(whole.size(), 100u);
  renderer->settings().maxSplatBudget = static_cast<std::uint32_t>(whole.size()) + 10;
  renderer->settings().lodGpuHybridMinSelectedCount = 1;
  const std::string said = cutAndSort();
  EXPECT_NE(said.find("LOD GPU cut: accepted, selected " + std::to_string(whole.size())), std::string::npos) << said;
  EXPECT_EQ(recorder.passesLabelled("LOD Traverse Reset").size(), 1u);
  // The budget holds the whole cut, so the GPU selects the CPU cut's nodes, in an order of its own.
  expectPublishedOrderIsCut(u, whole);
  EXPECT_EQ(keptSelection(), sorted(whole));
}

TEST_F(RendererGpuCut, EachFallbackPublishesTheCpuCut) {
  const auto whole = cpuCut(renderer->stats().splatCount);
  ASSERT_GT(whole.size(), 100u);
  const auto budgetOfWholeCut = static_cast<std::uint32_t>(whole.size());
  struct Case {
    std::string name;
    std::function<void(SplatRenderer&)> set;
    std::string said;  // the start of the job's line about its GPU cut; empty: no GPU cut tried
  };
  const Case cases[] = {
      {"the waves run out before the tree's depth",
       [](SplatRenderer& r) { r.settings().lodGpuTraversalMaxIterations = 1; }, "LOD GPU cut: failed"},
      {"fewer than the least count (250,000 by default)", [](SplatRenderer&) {}, "LOD GPU cut: sparse"},
      {"a drop below 0.7 of the last cut (the case before kept the whole cut)",
       [&](SplatRenderer& r) {
         r.settings().lodGpuHybridMinSelectedCount = 1;
         r.settings().lodGpuHybridMinBudgetRatio = 0;
         // Half the budget: the GPU fills it, which without the drop rule would be "saturated".
         r.settings().maxSplatBudget = budgetOfWholeCut / 2;
       },
       "LOD GPU cut: sparse"},
      {"a cut that fills the budget",
       [&](SplatRenderer& r) {
         r.settings().lodGpuHybridMinSelectedCount = 1;
         r.settings().maxSplatBudget = budgetOfWholeCut;
       },
       "LOD GPU cut: saturated"},
      {"the GPU cut off", [](SplatRenderer& r) { r.settings().useGpuLodTraversalNonPaged = false; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renderer->settings().maxSplatBudget = budgetOfWholeCut + 10;
    renderer->settings().lodGpuTraversalMaxIterations = 24;
    renderer->settings().lodGpuHybridMinSelectedCount = 250'000;
    renderer->settings().useGpuLodTraversalNonPaged = true;
    renderer->settings().lodGpuHybridMinBudgetRatio = 0.45f;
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
    const auto cpu = cpuCut(renderer->settings().maxSplatBudget);
    expectPublishedOrderIsCut(u, cpu);
    EXPECT_EQ(keptSelection(), sorted(cpu));
  }
}

class RendererCpuDeviceCut : public RendererGpuCut {
 protected:
  ComputeDeviceProfile cutDevice() const override { return {compute::DeviceType::cpu, std::uint64_t{8} << 30, 8}; }
};

// On a CPU device every cut is the CPU cut, even one the GPU traversal would have made and kept.
TEST_F(RendererCpuDeviceCut, CutsOnTheCpuWithoutTryingTheTraversal) {
  const auto whole = cpuCut(renderer->stats().splatCount);
  ASSERT_GT(whole.size(), 100u);
  for (const std::uint32_t budget : {static_cast<std::uint32_t>(whole.size()) + 10, 500u}) {
    SCOPED_TRACE(budget);
    renderer->settings().maxSplatBudget = budget;
    renderer->settings().lodGpuHybridMinSelectedCount = 1;
    recorder.clear();
    const std::string said = cutAndSort();
    EXPECT_TRUE(recorder.passesLabelled("LOD Traverse").empty());
    EXPECT_EQ(said.find("LOD GPU cut"), std::string::npos) << said;
    const auto cpu = cpuCut(budget);
    expectPublishedOrderIsCut(u, cpu);
    EXPECT_EQ(keptSelection(), sorted(cpu));
  }
}

}  // namespace
}  // namespace nimbrel
