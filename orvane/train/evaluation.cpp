/*
 * Scores a model against photographs and reports where its splats project. The evaluation loads
 * one view at a time, renders it at the photograph's size through the engine or the CPU
 * rasteriser, and adds PSNR and SSIM to running sums that become averages at the end. The
 * projection probe renders nothing: it pushes the splat centres through the same camera and
 * Pinhole steps as the CPU training step and counts where they land. Both report through event
 * records that writeLine prints.
 */
#include "orvane/train/evaluation.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "orvane/data/image_io.h"
#include "orvane/engine/gpu_records.h"
#include "orvane/protocol/printer.h"
#include "orvane/train/cpu_raster.h"
#include "orvane/train/metrics.h"
#include "orvane/train/pinhole.h"

namespace orvane {
namespace {

EvalRenderEvent evalRenderEvent(std::size_t viewNumber, const RenderStats& s) {
  EvalRenderEvent e;
  e.viewNumber = viewNumber, e.projectedSplats = s.projectedSplats, e.tileIntersections = s.tileIntersections;
  e.activeTiles = s.activeTiles, e.nonzeroPixels = s.nonzeroPixels, e.maxRgb = s.maxRgb, e.maxAlpha = s.maxAlpha;
  for (int i = 0; i < 2; ++i) {
    e.xRange[i] = s.xRange[i], e.yRange[i] = s.yRange[i], e.depthRange[i] = s.depthRange[i];
  }
  e.extentMin = s.extentMin, e.extentMedian = s.extentMedian, e.extentMax = s.extentMax;
  return e;
}

}  // namespace

// The number search tests the complete file name against all names given out so far, including
// numbered ones. If IMG_0001.png and IMG_0001_2.png are taken, a later IMG_0001_2.jpg becomes
// IMG_0001_2_2.png instead of overwriting a render.
std::vector<std::string> evaluationImageNames(const Scene& views) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const SceneView& view : views.views) {
    const std::filesystem::path name = view.image.name();
    const std::string stem = name.has_extension() ? name.stem().string() : name.string();
    std::string candidate = stem + ".png";
    for (uint64_t k = 2; taken.count(candidate) != 0; ++k) candidate = stem + "_" + std::to_string(k) + ".png";
    taken.insert(candidate);
    names.push_back(candidate);
  }
  return names;
}

Vec3 trainingBackground(const TrainConfig& train) {
  const float* c = train.backgroundColor;
  return Vec3{std::clamp(c[0], 0.0f, 1.0f), std::clamp(c[1], 0.0f, 1.0f), std::clamp(c[2], 0.0f, 1.0f)};
}

EvaluationResult runEvaluation(const SplatData& splats, TrainingEngine* engine, const Scene& views,
                               const std::filesystem::path& exportFolder, bool saveToDisk, uint32_t iter,
                               std::ostream& out, Vec3 background) {
  // Left empty when nothing is saved; names[k] below is read under the same flag.
  const std::vector<std::string> names = saveToDisk ? evaluationImageNames(views) : std::vector<std::string>{};
  double psnrSum = 0, ssimSum = 0;
  for (std::size_t k = 0; k < views.views.size(); ++k) {
    const SceneView& view = views.views[k];
    const Image target = loadImage(view.image);
    const std::vector<uint32_t> render =
        engine != nullptr ? engine->render(splats, view.camera, target.width, target.height, background)
                          : renderCpu(splats, view.camera, target.width, target.height, background);
    // The statistics belong to the latest render, so they must be read before the next view is
    // drawn. The CPU path has none and prints no line per view.
    if (engine != nullptr) writeLine(out, evalRenderEvent(k + 1, engine->lastRenderStats()));
    if (saveToDisk) {
      savePngRgba(exportFolder / ("eval_" + std::to_string(iter)) / names[k], target.width, target.height, render);
    }
    const std::vector<uint32_t> packed = packedRgba(target);
    psnrSum += computePsnr(render, packed);
    ssimSum += computeSsim(render, packed, target.width, target.height);
  }
  EvaluationResult result;
  // Without views the result keeps its zeros, which avoids a division by zero, and the summary
  // line is still printed.
  if (!views.views.empty()) {
    const auto m = static_cast<double>(views.views.size());
    result.psnr = static_cast<float>(psnrSum / m);
    result.ssim = static_cast<float>(ssimSum / m);
  }
  writeLine(out, EvalIterEvent{iter, result.psnr, result.ssim});
  return result;
}

ProjectionProbeEvent projectionProbe(const SplatData& splats, const SceneView& view) {
  const Image image = loadImage(view.image);
  const Pinhole pinhole = Pinhole::of(view.camera, image.width, image.height);
  // Rounds up, so a partly filled tile at the right or bottom edge counts as a tile.
  const uint32_t tilesX = (image.width + ORVANE_TILE_SIZE - 1) / ORVANE_TILE_SIZE;
  const uint32_t tilesY = (image.height + ORVANE_TILE_SIZE - 1) / ORVANE_TILE_SIZE;
  std::vector<bool> marked(std::size_t(tilesX) * tilesY, false);
  uint64_t visible = 0, onScreen = 0, markedCount = 0;
  float uMin = 0, uMax = 0, vMin = 0, vMax = 0, zMin = 0, zMax = 0;
  for (std::size_t i = 0; i < splats.count(); ++i) {
    const Vec3 q = view.camera.worldToCamera(splatPosition(splats, i));
    if (!Pinhole::inFront(q)) continue;
    ++visible;
    const float u = pinhole.u(q), v = pinhole.v(q);
    if (!pinhole.onScreen(u, v)) continue;
    // The first centre on screen sets both ends of the ranges; starting from the initial zeros
    // would pin the minima at 0. If no centre lands on screen, the ranges stay 0.
    if (onScreen++ == 0) {
      uMin = uMax = u;
      vMin = vMax = v;
      zMin = zMax = q.z;
    } else {
      uMin = std::min(uMin, u), uMax = std::max(uMax, u);
      vMin = std::min(vMin, v), vMax = std::max(vMax, v);
      zMin = std::min(zMin, q.z), zMax = std::max(zMax, q.z);
    }
    // A splat marks the one tile under its centre, however large its footprint is. The min keeps
    // the index inside the grid.
    const uint32_t tx = std::min(static_cast<uint32_t>(std::floor(u)) / ORVANE_TILE_SIZE, tilesX - 1);
    const uint32_t ty = std::min(static_cast<uint32_t>(std::floor(v)) / ORVANE_TILE_SIZE, tilesY - 1);
    // Counts a tile on its first hit, so several centres in one tile add 1.
    if (!marked[std::size_t(ty) * tilesX + tx]) {
      marked[std::size_t(ty) * tilesX + tx] = true;
      ++markedCount;
    }
  }
  ProjectionProbeEvent probe;
  probe.imageName = view.image.name();
  probe.visible = visible, probe.onScreen = onScreen, probe.splats = splats.count();
  probe.activeTiles = markedCount, probe.tiles = marked.size();
  probe.xRange[0] = uMin, probe.xRange[1] = uMax;
  probe.yRange[0] = vMin, probe.yRange[1] = vMax;
  probe.depthRange[0] = zMin, probe.depthRange[1] = zMax;
  return probe;
}

void printProjectionProbe(const SplatData& splats, const SceneView& view, std::ostream& out) {
  writeLine(out, projectionProbe(splats, view));
}

}  // namespace orvane
