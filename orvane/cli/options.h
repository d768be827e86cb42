// The options of one trainer run: command line over args.txt over defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/core/types.h"

namespace orvane {

struct TrainConfig {
  uint32_t totalTrainIters = 30000;
  std::optional<RenderMode> renderMode;
  double lrMean = 2e-05;
  double lrMeanEnd = 2e-07;
  float meanNoiseWeight = 50.0f;
  double lrCoeffsDc = 0.002;
  float lrCoeffsShScale = 10.0f;
  double lrOpacity = 0.012;
  double lrScale = 0.007;
  double lrScaleEnd = 0.005;
  double lrRotation = 0.002;
  uint32_t maxSplats = 10000000;
  uint32_t refineEvery = 100;
  float growthGradThreshold = 0.0025f;
  float growthSelectFraction = 0.25f;
  uint32_t growthStopIter = 15000;
  float splitAtScreenSize = 0.25f;
  float lowOpacityRelocateThreshold = 0.1f;
  float ssimWeight = 0.2f;
  float scaleDecay = 0.002f;
  float auxLossTime = 0.8f;
  float matchAlphaWeight = 0.1f;
  float backgroundColor[3] = {0, 0, 0};
  float backgroundNoiseStrength = 0.1f;
  uint32_t metalYieldMs = 0;
  uint32_t lodLevels = 0;
  uint32_t lodRefineSteps = 5000;
  uint32_t lodDecimationKeep = 50;
  uint32_t lodImageScale = 50;
  bool reduceSecondMoment = false;
  std::optional<float> randomInitSceneScale;
};

struct ModelConfig {
  uint32_t shDegree = 3;
};

struct LoadConfig {
  std::optional<uint64_t> maxFrames;
  uint32_t maxResolution = 1920;
  std::optional<uint64_t> evalSplitEvery;
  std::optional<uint32_t> subsampleFrames;
  std::optional<uint32_t> subsamplePoints;
  std::optional<AlphaMode> alphaMode;
};

struct ProcessConfig {
  uint64_t seed = 42;
  uint32_t startIter = 0;
  uint32_t evalEvery = 1000;
  bool evalSaveToDisk = false;
  uint32_t exportEvery = 5000;
  std::string exportPath = "./{dataset}_exports/";
  std::string exportName = "export_{iter}.ply";
  std::optional<std::filesystem::path> controlFile;
  bool desktopFriendly = false;
  bool alignToFirstCamera = false;
};

struct ProgramOptions {
  std::filesystem::path datasetPath;
  TrainConfig train;
  ModelConfig model;
  LoadConfig load;
  ProcessConfig process;
  bool allowCpuFallback = false;
  bool help = false;
  bool verbose = false;
};

// Every failure of option handling; the message is the text printed after "error: ".
struct OptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string usage();
std::vector<std::string> splitArgsString(const std::string& text);
void parseArgsInto(ProgramOptions& options, const std::vector<std::string>& args, bool allowPositional);
ProgramOptions parseCommandLine(int argc, const char* const* argv);
void mergeArgsTxt(ProgramOptions& options);
std::string datasetNameFromSource(const std::filesystem::path& path);
std::filesystem::path resolveExportPath(const ProgramOptions& options);
std::string formatExportName(const std::string& nameTemplate, uint32_t iter, uint32_t total);

}  // namespace orvane
