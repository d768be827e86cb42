// The trainer's command-line option names, typed once: the trainer's parser reads them and a
// parent builds its argument lists from them.
#pragma once

namespace orvane::option {

// Holds each flag as a constant with its full text, dashes included, so a misspelt constant fails
// to compile where a misspelt string would only show at run time. Being inline constexpr, the
// header can be included by many source files that then share one object per name. The constants
// carry text alone, with no value type, range or default. They are plain C strings, so a reader
// must compare characters: == between two const char* compares addresses.
inline constexpr const char* helpShort = "-h";
inline constexpr const char* help = "--help";
inline constexpr const char* verboseShort = "-v";
inline constexpr const char* verbose = "--verbose";
inline constexpr const char* allowCpuFallback = "--allow-cpu-fallback";
inline constexpr const char* reduceSecondMoment = "--reduce-second-moment";
inline constexpr const char* evalSaveToDisk = "--eval-save-to-disk";
inline constexpr const char* desktopFriendly = "--desktop-friendly";
inline constexpr const char* alignToFirstCamera = "--align-to-first-camera";
inline constexpr const char* totalTrainIters = "--total-train-iters";
inline constexpr const char* maxSplats = "--max-splats";
inline constexpr const char* refineEvery = "--refine-every";
inline constexpr const char* growthStopIter = "--growth-stop-iter";
// The text says Metal while the constant speaks of the GPU. The text is what crosses the command
// line, so renaming the constant changes nothing for a caller, but editing the string does.
inline constexpr const char* gpuYieldMs = "--metal-yield-ms";
inline constexpr const char* lodLevels = "--lod-levels";
inline constexpr const char* lodRefineSteps = "--lod-refine-steps";
inline constexpr const char* lodDecimationKeep = "--lod-decimation-keep";
inline constexpr const char* lodImageScale = "--lod-image-scale";
inline constexpr const char* maxResolution = "--max-resolution";
inline constexpr const char* startIter = "--start-iter";
inline constexpr const char* evalEvery = "--eval-every";
inline constexpr const char* exportEvery = "--export-every";
inline constexpr const char* shDegree = "--sh-degree";
inline constexpr const char* subsampleFrames = "--subsample-frames";
inline constexpr const char* subsamplePoints = "--subsample-points";
inline constexpr const char* evalSplitEvery = "--eval-split-every";
inline constexpr const char* maxFrames = "--max-frames";
inline constexpr const char* seed = "--seed";
// This text is also the beginning of --lr-mean-end, as --lr-scale is of --lr-scale-end. An
// argument therefore has to be matched whole; a prefix test would take one for the other.
inline constexpr const char* lrMean = "--lr-mean";
inline constexpr const char* lrMeanEnd = "--lr-mean-end";
inline constexpr const char* lrCoeffsDc = "--lr-coeffs-dc";
// A separate flag from --lr-opacity below, not a second constant for the same text. Both strings
// are distinct arguments, so neither can stand in for the other.
inline constexpr const char* lrOpac = "--lr-opac";
inline constexpr const char* lrOpacity = "--lr-opacity";
inline constexpr const char* lrScale = "--lr-scale";
inline constexpr const char* lrScaleEnd = "--lr-scale-end";
inline constexpr const char* lrRotation = "--lr-rotation";
inline constexpr const char* meanNoiseWeight = "--mean-noise-weight";
inline constexpr const char* lrCoeffsShScale = "--lr-coeffs-sh-scale";
inline constexpr const char* growthGradThreshold = "--growth-grad-threshold";
inline constexpr const char* growthSelectFraction = "--growth-select-fraction";
inline constexpr const char* splitAtScreenSize = "--split-at-screen-size";
inline constexpr const char* lowOpacityRelocateThreshold = "--low-opacity-relocate-threshold";
inline constexpr const char* ssimWeight = "--ssim-weight";
inline constexpr const char* scaleDecay = "--scale-decay";
inline constexpr const char* auxLossTime = "--aux-loss-time";
inline constexpr const char* matchAlphaWeight = "--match-alpha-weight";
inline constexpr const char* backgroundNoiseStrength = "--background-noise-strength";
inline constexpr const char* randomInitSceneScale = "--random-init-scene-scale";
inline constexpr const char* renderMode = "--render-mode";
inline constexpr const char* alphaMode = "--alpha-mode";
inline constexpr const char* backgroundColor = "--background-color";
inline constexpr const char* exportPath = "--export-path";
inline constexpr const char* exportName = "--export-name";
inline constexpr const char* controlFile = "--control-file";

}  // namespace orvane::option
