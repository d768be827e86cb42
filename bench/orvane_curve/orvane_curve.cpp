// orvane_curve DATASET [--checkpoints 0,50,100,...] [--log FILE] [--refine-stats] [trainer options...]
//
// Runs the trainer's own driver on a real dataset and evaluates the held-out views at the given
// step counts, including step 0 (the initial splats), which the trainer's periodic evaluation never
// reaches. The driver's own evaluation is switched off so it does not add to the step times; the
// evaluation here happens between steps, outside the timed step, on the same engine render the
// trainer uses. Every fifth view is held out unless --eval-split-every says otherwise, and the run
// lasts up to the last checkpoint unless --total-train-iters says otherwise (the learning-rate
// schedules follow the run's length).
//
// Prints one row per checkpoint and, for reference, the held-out PSNR of a constant picture of each
// photograph's own mean colour. With --refine-stats it also prints, at every refinement, how the
// splats seen since the last one spread over the growth statistics: the percentiles of the mean
// screen gradient and the shares above the growth threshold and the split screen size, which is
// what the gradient scale is calibrated on.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orvane/cli/options.h"
#include "orvane/data/dataset.h"
#include "orvane/data/image_io.h"
#include "orvane/engine/kernel_path.h"
#include "orvane/engine/gpu_context.h"
#include "orvane/train/evaluation.h"
#include "orvane/train/metrics.h"
#include "orvane/train/trainer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ends a run whose planned length goes beyond the last checkpoint.
struct PastLastCheckpoint {};

struct Row {
  uint32_t step = 0;
  float psnr = 0, ssim = 0;
  std::size_t splats = 0;
  double msPerStep = 0;  // mean over the steps since the previous row
};

// The peak resident set of this process so far, in MiB.
double peakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Wraps the real engine: times each step and evaluates the held-out views when the model has made
// a checkpoint's number of steps.
class CurveEngine final : public orvane::TrainingEngine {
 public:
  CurveEngine(orvane::TrainingEngine& inner, const orvane::Scene& evalViews, std::set<uint32_t> checkpoints,
              uint32_t totalSteps, std::filesystem::path renders, bool saveRenders,
              const orvane::TrainConfig* refineStats, orvane::Vec3 background)
      : inner_(inner),
        refineStats_(refineStats),
        background_(background),
        evalViews_(evalViews),
        checkpoints_(std::move(checkpoints)),
        totalSteps_(totalSteps),
        renders_(std::move(renders)),
        saveRenders_(saveRenders) {}

  bool available() const override { return inner_.available(); }

  orvane::TrainStepResult trainStep(orvane::SplatData& splats, const orvane::Image& target,
                                    const orvane::Camera& camera, const orvane::TrainConfig& train,
                                    const orvane::ModelConfig& model, uint32_t iteration) override {
    // The driver has finished step `iteration` - 1 and its refinement.
    if (checkpoints_.count(iteration) != 0) evaluate(splats, iteration, iteration != 0);
    if (iteration >= *checkpoints_.rbegin()) throw PastLastCheckpoint{};
    const auto start = Clock::now();
    const orvane::TrainStepResult result = inner_.trainStep(splats, target, camera, train, model, iteration);
    stepSeconds_ += std::chrono::duration<double>(Clock::now() - start).count();
    ++steps_;
    lastIteration_ = iteration;
    return result;
  }

  std::vector<uint32_t> render(const orvane::SplatData& splats, const orvane::Camera& camera, uint32_t width,
                               uint32_t height, orvane::Vec3 background) override {
    return inner_.render(splats, camera, width, height, background);
  }
  orvane::RenderStats lastRenderStats() const override { return inner_.lastRenderStats(); }

  void syncTrainingState(orvane::SplatData& splats) override {
    inner_.syncTrainingState(splats);
    if (refineStats_ != nullptr && steps_ != 0 && refineStats_->refineEvery != 0 && lastIteration_ != 0 &&
        lastIteration_ % refineStats_->refineEvery == 0 && lastIteration_ != lastStatsIteration_) {
      printRefineStats(splats);
      lastStatsIteration_ = lastIteration_;
    }
    // After the last step the driver syncs once for its final export: the last checkpoint.
    if (steps_ != 0 && lastIteration_ + 1 == totalSteps_ && checkpoints_.count(totalSteps_) != 0 &&
        (rows_.empty() || rows_.back().step != totalSteps_)) {
      evaluate(splats, totalSteps_, false);
    }
  }
  void remapOptimizerState(const std::vector<uint32_t>& rowRemap, uint32_t countBefore,
                           uint32_t shDegree) override {
    inner_.remapOptimizerState(rowRemap, countBefore, shDegree);
  }
  void uploadParametersKeepingMoments() override { inner_.uploadParametersKeepingMoments(); }

  const std::vector<Row>& rows() const { return rows_; }
  double totalStepSeconds() const { return stepSeconds_; }

 private:
  void printRefineStats(const orvane::SplatData& splats) const {
    std::vector<float> grads;
    std::size_t aboveGrad = 0, aboveSize = 0;
    for (std::size_t i = 0; i < splats.refineVisible.size(); ++i) {
      if (!(splats.refineVisible[i] > 0)) continue;
      grads.push_back(splats.refineGrad[i]);
      aboveGrad += splats.refineGrad[i] > refineStats_->growthGradThreshold;
      aboveSize += splats.refineScreenSize[i] > refineStats_->splitAtScreenSize;
    }
    if (grads.empty()) return;
    std::sort(grads.begin(), grads.end());
    auto at = [&](double q) { return grads[std::min(grads.size() - 1, std::size_t(q * double(grads.size())))]; };
    const double n = double(splats.count());
    std::printf("  refine %u: seen %zu/%zu, mean screen gradient p50 %.5f p90 %.5f p99 %.5f, above %g: %.1f%%, "
                "above screen size %g: %.1f%%\n",
                lastIteration_, grads.size(), splats.count(), at(0.5), at(0.9), at(0.99),
                double(refineStats_->growthGradThreshold), 100.0 * double(aboveGrad) / n,
                double(refineStats_->splitAtScreenSize), 100.0 * double(aboveSize) / n);
    std::fflush(stdout);
  }

  void evaluate(orvane::SplatData& splats, uint32_t step, bool sync) {
    if (sync) inner_.syncTrainingState(splats);
    std::ostringstream quiet;
    const orvane::EvaluationResult r =
        orvane::runEvaluation(splats, &inner_, evalViews_, renders_, saveRenders_, step, quiet, background_);
    Row row;
    row.step = step, row.psnr = r.psnr, row.ssim = r.ssim, row.splats = splats.count();
    const uint64_t steps = steps_ - stepsAtLastRow_;
    row.msPerStep = steps != 0 ? 1000.0 * (stepSeconds_ - secondsAtLastRow_) / double(steps) : 0;
    stepsAtLastRow_ = steps_, secondsAtLastRow_ = stepSeconds_;
    rows_.push_back(row);
    std::printf("%6u  %7.3f  %6.4f  %9zu  %9.1f\n", row.step, row.psnr, row.ssim, row.splats, row.msPerStep);
    std::fflush(stdout);
  }

  orvane::TrainingEngine& inner_;
  const orvane::TrainConfig* refineStats_;
  orvane::Vec3 background_;
  uint32_t lastStatsIteration_ = 0;
  const orvane::Scene& evalViews_;
  std::set<uint32_t> checkpoints_;
  uint32_t totalSteps_;
  std::filesystem::path renders_;
  bool saveRenders_;
  std::vector<Row> rows_;
  uint64_t steps_ = 0, stepsAtLastRow_ = 0;
  double stepSeconds_ = 0, secondsAtLastRow_ = 0;
  uint32_t lastIteration_ = 0;
};

std::set<uint32_t> parseCheckpoints(const std::string& text) {
  std::set<uint32_t> steps;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) steps.insert(static_cast<uint32_t>(std::stoul(item)));
  }
  if (steps.empty()) throw std::runtime_error("--checkpoints needs at least one step count");
  return steps;
}

// Median over the views of the PSNR of a picture filled with the photograph's mean colour.
float meanColourPsnr(const orvane::Scene& views) {
  std::vector<float> values;
  for (const orvane::SceneView& view : views.views) {
    const std::vector<uint32_t> target = orvane::packedRgba(orvane::loadImage(view.image));
    double sum[3] = {0, 0, 0};
    for (uint32_t p : target) {
      for (int c = 0; c < 3; ++c) sum[c] += double((p >> (8 * c)) & 0xffu);
    }
    uint32_t mean = 0xff000000u;
    for (int c = 0; c < 3; ++c) {
      mean |= uint32_t(std::lround(sum[c] / double(std::max<std::size_t>(target.size(), 1)))) << (8 * c);
    }
    values.push_back(orvane::computePsnr(std::vector<uint32_t>(target.size(), mean), target));
  }
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5f * (values[n / 2 - 1] + values[n / 2]);
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::set<uint32_t> checkpoints = {0, 50, 100, 500, 1000, 3000, 7000};
  std::string logPath;
  bool refineStats = false;
  bool totalGiven = false, splitGiven = false;
  std::vector<std::string> trainerArgs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--checkpoints" && i + 1 < args.size()) {
      checkpoints = parseCheckpoints(args[++i]);
      continue;
    }
    if (args[i] == "--refine-stats") {
      refineStats = true;
      continue;
    }
    if (args[i] == "--log" && i + 1 < args.size()) {
      logPath = args[++i];
      continue;
    }
    totalGiven = totalGiven || args[i] == "--total-train-iters";
    splitGiven = splitGiven || args[i] == "--eval-split-every";
    trainerArgs.push_back(args[i]);
  }
  orvane::ProgramOptions options;
  orvane::parseArgsInto(options, trainerArgs, true);
  if (options.datasetPath.empty()) {
    std::cerr << "usage: orvane_curve DATASET [--checkpoints 0,50,100,...] [--log FILE] [--refine-stats] [trainer options...]\n";
    return 1;
  }
  if (!totalGiven) options.train.totalTrainIters = *checkpoints.rbegin();
  if (!splitGiven) options.load.evalSplitEvery = 5;
  uint32_t total = options.train.totalTrainIters;
  checkpoints.erase(checkpoints.upper_bound(total), checkpoints.end());
  if (checkpoints.empty()) throw std::runtime_error("every checkpoint lies beyond --total-train-iters");
  const bool saveRenders = options.process.evalSaveToDisk;
  options.process.evalEvery = 0;
  options.process.exportEvery = 0;

  const orvane::Dataset dataset = orvane::loadDataset(options.datasetPath, options.load, std::cout);
  if (!dataset.eval || dataset.eval->views.empty()) throw std::runtime_error("the dataset has no held-out views");
  const std::filesystem::path folder = orvane::resolveExportPath(options);

  orvane::GpuContext gpu(orvane::findKernelSourcePath(argv[0]));
  CurveEngine engine(gpu, *dataset.eval, checkpoints, total, folder, saveRenders,
                     refineStats ? &options.train : nullptr, orvane::trainingBackground(options.train));
  std::printf("training views %zu, held-out views %zu, steps %u; mean-colour picture PSNR (median) %.3f\n",
              dataset.train.views.size(), dataset.eval->views.size(), total, meanColourPsnr(*dataset.eval));
  std::printf("  step     PSNR    SSIM     splats   ms/step\n");
  std::fflush(stdout);

  std::ofstream logFile;
  if (!logPath.empty()) logFile.open(logPath);
  std::ostringstream discarded;
  std::ostream& log = logFile.is_open() ? static_cast<std::ostream&>(logFile) : discarded;
  const auto start = Clock::now();
  int status = 0;
  try {
    status = orvane::runTrainerWith(options, engine, log, std::cerr);
  } catch (const PastLastCheckpoint&) {
    total = *checkpoints.rbegin();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("steps %u: %.1f s training steps (%.1f ms/step), %.1f s wall with evaluations, peak memory %.0f MiB\n",
              total, engine.totalStepSeconds(), total != 0 ? 1000.0 * engine.totalStepSeconds() / total : 0.0,
              wall, peakMemoryMiB());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
