// The settings of one trainer run, grouped by the part of the trainer that reads them. The command
// line fills them; data, engine and the training loop only read them, so they live below all three.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "orvane/core/types.h"

namespace orvane {

struct TrainConfig {
  uint32_t totalTrainIters = 30000;          // iterations before the LOD levels
  std::optional<RenderMode> renderMode;      // unset: the initial model's mode (PLY) or default
  double lrMean = 2e-05;                     // position rate at the start, times the scene scale
  double lrMeanEnd = 2e-07;                  // position rate at totalTrainIters (exponential decay)
  float meanNoiseWeight = 50.0f;             // position noise on low-opacity splats; 0: none
  double lrCoeffsDc = 0.002;                 // rate of the DC colour coefficients
  float lrCoeffsShScale = 10.0f;             // higher SH coefficients learn this many times slower
  double lrOpacity = 0.012;                  // rate of the opacity logits
  double lrScale = 0.007;                    // log-scale rate at the start
  double lrScaleEnd = 0.005;                 // log-scale rate at totalTrainIters
  double lrRotation = 0.002;                 // rate of the rotation quaternions
  uint32_t maxSplats = 10000000;             // refinement never grows the model beyond this
  uint32_t refineEvery = 100;                // iterations between refinements; 0: never
  float growthGradThreshold = 0.0025f;       // mean screen gradient above which a splat may grow
  float growthSelectFraction = 0.25f;        // share of the splats above the threshold that grow
  uint32_t growthStopIter = 15000;           // no growth from this iteration on
  float splitAtScreenSize = 0.25f;           // splats larger on screen than this are split; 0: never
  float lowOpacityRelocateThreshold = 0.1f;  // splats below this opacity are moved to live ones
  float ssimWeight = 0.2f;                   // share of 1 - SSIM in the loss (the rest is L1)
  float scaleDecay = 0.002f;                 // log-scale shrink at each refinement, fading over the run
  float auxLossTime = 0.8f;                  // accepted and kept; no loss of this trainer reads it
  float matchAlphaWeight = 0.1f;             // weight of the alpha match loss in transparent mode
  float backgroundColor[3] = {0, 0, 0};      // linear RGB behind the splats
  float backgroundNoiseStrength = 0.1f;      // random change of the background per step
  uint32_t gpuYieldMs = 0;                 // sleep after each GPU command, in milliseconds
  uint32_t lodLevels = 0;                    // extra decimated levels after the main training
  uint32_t lodRefineSteps = 5000;            // iterations per LOD level; 0: no LOD levels
  uint32_t lodDecimationKeep = 50;           // percent of the splats each LOD level keeps
  uint32_t lodImageScale = 50;               // percent of the image size per LOD level
  bool reduceSecondMoment = false;           // one Adam second moment per splat instead of per value
  std::optional<float> randomInitSceneScale; // size of the random initial cloud; unset: from cameras
};

struct ModelConfig {
  uint32_t shDegree = 3;  // spherical-harmonics degree of the trained model, 0..3
};

struct LoadConfig {
  std::optional<uint64_t> maxFrames;         // at most this many training frames
  uint32_t maxResolution = 1920;             // longer image side is brought down to this
  std::optional<uint64_t> evalSplitEvery;    // every Nth frame goes to evaluation instead
  std::optional<uint32_t> subsampleFrames;   // keep every Nth frame
  std::optional<uint32_t> subsamplePoints;   // keep every Nth initial point
  std::optional<AlphaMode> alphaMode;        // unset: masked where a frame has a mask, else transparent
};

struct ProcessConfig {
  uint64_t seed = 42;                                    // the random generators' seed
  uint32_t startIter = 0;                                // iteration the run starts counting from
  uint32_t evalEvery = 1000;                             // iterations between evaluations; 0: never
  bool evalSaveToDisk = false;                           // also write the evaluation renders as PNG
  uint32_t exportEvery = 5000;                           // iterations between exports; 0: only the final one
  std::string exportPath = "./{dataset}_exports/";       // export folder; {dataset} is the dataset name
  std::string exportName = "export_{iter}.ply";          // export file name; {iter} is the iteration
  std::optional<std::filesystem::path> controlFile;      // file polled for live control commands
  bool desktopFriendly = false;                          // lower priority and yield between GPU work
  bool alignToFirstCamera = false;                       // export in the first training camera's frame
};

}  // namespace orvane
