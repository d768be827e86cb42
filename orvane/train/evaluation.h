// The evaluation pass over held-out views, and the projection probe of verbose runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/types.h"
#include "orvane/engine/engine.h"
#include "orvane/protocol/events.h"

namespace orvane {

struct EvaluationResult {
  float psnr = 0;  // averages over the views, 0 without views
  float ssim = 0;
};

// Renders every view (with the engine when given, else the CPU rasteriser), prints the engine's
// render statistics per view, saves the renders under exportFolder/eval_ITER/ when asked, and
// prints the "Eval iter" line with the averages. The renders lie over `background`, the colour the
// model was trained over (without the per-step noise): wherever the model leaves light through, the
// photographs it learnt from showed that colour, so any other colour would be scored against them.
EvaluationResult runEvaluation(const SplatData& splats, TrainingEngine* engine, const Scene& views,
                               const std::filesystem::path& exportFolder, bool saveToDisk, uint32_t iter,
                               std::ostream& out, Vec3 background = Vec3{0, 0, 0});

// The background of a run's training steps before their noise: --background-color clamped to [0, 1].
Vec3 trainingBackground(const TrainConfig& train);

// The PNG file names of the views' renders, in view order: the image name with its extension
// replaced by ".png"; a name taken by an earlier view gets "_2", "_3", ... before the extension,
// so two images of one name in different folders keep both renders.
std::vector<std::string> evaluationImageNames(const Scene& views);

// Where the splat centres fall in the view's image.
ProjectionProbeEvent projectionProbe(const SplatData& splats, const SceneView& view);
void printProjectionProbe(const SplatData& splats, const SceneView& view, std::ostream& out);

}  // namespace orvane
