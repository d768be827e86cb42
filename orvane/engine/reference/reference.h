// A double-precision CPU reference of one training step, written for clarity, as the oracle the
// kernels are tested against: projection, depth order, tile lists, compositing, the L1 and SSIM
// losses, the backward pass to the splat parameters, the refinement statistics and Adam. Its rules
// are the ones KERNELS.md fixes; the constants come from gpu_records.h.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "orvane/engine/gpu_records.h"

namespace orvane::reference {

// The splat model in double precision, laid out as SplatData.
struct Model {
  std::vector<double> transforms;  // 10 per splat
  std::vector<double> sh;          // 3 (d+1)^2 per splat
  std::vector<double> opacity;     // logits
  std::uint32_t shDegree = 0;
  std::size_t count() const { return opacity.size(); }
};

// The camera and image part of a StepUniforms block.
struct View {
  std::array<double, 4> worldToCamera{1, 0, 0, 0};
  std::array<double, 3> cameraPosition{0, 0, 0};
  double focalX = 0, focalY = 0, principalX = 0, principalY = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t shDegree = 0;  // degree to evaluate
  bool mip = false;
  std::array<double, 3> background{0, 0, 0};
};
View viewFromUniforms(const StepUniforms& uniforms);

struct Projected {
  bool visible = false;
  std::uint32_t index = 0;
  double centre[2] = {0, 0};
  double conic[3] = {0, 0, 0};
  double opacity = 0;
  double color[3] = {0, 0, 0};
  double depth = 0;
  double extent[2] = {0, 0};
};

// One splat; `visible` is false for splats out of view (the other fields then mean nothing).
Projected projectSplat(const Model& model, const View& view, std::uint32_t index);
std::vector<Projected> projectAll(const Model& model, const View& view);

// The visible records, nearest first, equal depths by splat index.
std::vector<Projected> depthSorted(const std::vector<Projected>& projected);

// The record as the kernels store it (float), for the tile test.
ProjectedSplatGpu toGpu(const Projected& p);

// For every tile, the positions of the sorted records that overlap it, in increasing position.
std::vector<std::vector<std::uint32_t>> tileLists(const std::vector<Projected>& sorted,
                                                  std::uint32_t width, std::uint32_t height);

// Rendered image: 4 doubles per pixel (RGB over the background, alpha = 1 - T).
struct Rendered {
  std::vector<double> rgba;
  std::vector<std::uint32_t> pixelsPerRecord;  // pixels each sorted record contributed to
};
Rendered composite(const std::vector<Projected>& sorted,
                   const std::vector<std::vector<std::uint32_t>>& lists, const View& view);

// The loss settings a LossUniforms block carries, in double.
struct LossSettings {
  std::uint32_t flags = 0;
  double ssimWeight = 0;    // lambda
  double alphaWeight = 0;   // --match-alpha-weight (not yet divided by the pixel count)
  std::array<double, 3> background{0, 0, 0};
};
LossSettings lossSettingsFromUniforms(const LossUniforms& uniforms);

struct LossResult {
  double loss = 0;
  double l1 = 0;    // mean weighted absolute colour error
  double ssim = 0;  // mean weighted SSIM
  std::vector<double> gradient;  // dLoss/dRendered, 4 per pixel
};
// `target` is RGBA8 as the image holds it.
LossResult imageLoss(const std::vector<double>& rendered, const std::vector<std::uint8_t>& target,
                     std::uint32_t width, std::uint32_t height, const LossSettings& settings);

// The SSIM map of one channel pair (zero padding, 11 taps, sigma 1.5), for tests and the loss.
std::vector<double> ssimMap(const std::vector<double>& x, const std::vector<double>& y,
                            std::uint32_t width, std::uint32_t height);

// Gradient of the loss with respect to each sorted record's projected quantities.
struct RecordGradient {
  double centre[2] = {0, 0};
  double conic[3] = {0, 0, 0};
  double opacity = 0;
  double color[3] = {0, 0, 0};
  double absCentre = 0;
};
std::vector<RecordGradient> rasterBackward(const std::vector<Projected>& sorted,
                                           const std::vector<std::vector<std::uint32_t>>& lists,
                                           const View& view, const std::vector<double>& imageGradient);

// Parameter gradients, laid out as the model's arrays.
struct ParameterGradients {
  std::vector<double> transforms, sh, opacity;
};
// Chains the record gradients through the projection of each record's splat.
ParameterGradients projectBackward(const Model& model, const View& view,
                                   const std::vector<Projected>& sorted,
                                   const std::vector<RecordGradient>& records);

// One whole forward pass: the loss of the model against the target.
struct StepResult {
  double loss = 0;
  std::vector<Projected> sorted;
  std::vector<std::vector<std::uint32_t>> lists;
  Rendered rendered;
  LossResult lossResult;
  std::vector<RecordGradient> records;
  ParameterGradients gradients;
};
double stepLoss(const Model& model, const View& view, const std::vector<std::uint8_t>& target,
                const LossSettings& settings);
StepResult stepWithGradients(const Model& model, const View& view,
                             const std::vector<std::uint8_t>& target, const LossSettings& settings);

// This step's screen-space gradient statistic of one record (the value backwardSplatValues holds).
double refineGradientStatistic(const RecordGradient& record, std::uint32_t width, std::uint32_t height);
// On-screen size of a record as a fraction of the larger image side.
double screenSizeStatistic(const Projected& record, std::uint32_t width, std::uint32_t height);

// Folds one step into the three refinement statistics (one value per splat each).
void accumulateRefineStats(const StepResult& step, std::uint32_t width, std::uint32_t height,
                           std::vector<double>& refineGrad, std::vector<double>& refineVisible,
                           std::vector<double>& refineScreenSize);

// One Adam update of one element, as the update kernels apply it.
void adamElement(double& parameter, double gradient, double& moment1, double& moment2, double rate,
                 const AdamUniforms& block);

// Adam over the whole model. `pixelsPerSplat` (per splat row) decides which transform rows move.
void adamUpdate(Model& model, const ParameterGradients& gradients, Model& moment1, Model& moment2,
                const std::vector<std::uint32_t>& pixelsPerSplat, const AdamUniforms& transforms,
                const AdamUniforms& sh, const AdamUniforms& opacity);

// The noise the mean-noise kernel adds to position coordinate `element` (0 .. 3N-1).
double meanNoise(std::uint32_t iteration, std::uint32_t element, double opacityLogit,
                 std::uint32_t pixels, const AdamUniforms& block);
// The standard normal number the kernels derive from (iteration, element).
double hashedNormal(std::uint32_t iteration, std::uint32_t element);

}  // namespace orvane::reference
