/*
 * Calls each method of the fake through the base interface and checks the returned values and the
 * exact sequence of labels.
 */
#include "orvane/engine/fake_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(FakeEngine, RecordsCallsInOrderThroughTheInterface) {
  FakeEngine fake;
  TrainingEngine& engine = fake;
  SplatData splats;
  EXPECT_TRUE(engine.available());
  // The loss of 0.5 is the fake's default step result, while the iteration 7 appears only in the
  // label.
  EXPECT_EQ(engine.trainStep(splats, Image{}, Camera{}, TrainConfig{}, ModelConfig{}, 7).loss, 0.5f);
  engine.syncTrainingState(splats);
  engine.remapOptimizerState({0, 1, 2}, 12, 3);
  engine.uploadParametersKeepingMoments();
  EXPECT_EQ(engine.render(splats, Camera{}, 2, 2, Vec3{}).size(), 4u);
  engine.lastRenderStats();
  EXPECT_THAT(fake.calls, ::testing::ElementsAre("available", "trainStep 7", "sync", "remap 3 12",
                                                 "uploadKeepingMoments", "render", "lastRenderStats"));
}

}  // namespace
}  // namespace orvane
