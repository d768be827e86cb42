/*
 * Drives a training run from start-up to its last export. TrainingRun loads the dataset, builds
 * the start splats and then repeats one iteration: pick a view, take a step, refine if due, then
 * report, evaluate and export. splats_ is the host's copy of the model; while the engine is
 * available it trains its own state, so syncTrainingState must come before the host refines,
 * evaluates or exports. The control file is polled along the way: a cancel ends the run with
 * status 2, while normal completion and stop-and-export end it with 0.
 */
#include "orvane/train/trainer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>

#include "orvane/data/dataset.h"
#include "orvane/data/initial_splats.h"
#include "orvane/data/refine.h"
#include "orvane/engine/kernel_path.h"
#include "orvane/engine/gpu_context.h"
#include "orvane/engine/priority.h"
#include "orvane/protocol/printer.h"
#include "orvane/train/checkpoint.h"
#include "orvane/train/control_file.h"
#include "orvane/train/cpu_step.h"
#include "orvane/train/decimation.h"
#include "orvane/train/evaluation.h"
#include "orvane/train/schedule.h"
#include "orvane/train/start_check.h"
#include "orvane/train/training_draws.h"
#include "orvane/train/training_images.h"

namespace orvane {

const char* const kNoDeviceMessage =
    "No OpenCL device is available to this process. Install an OpenCL driver (for example the "
    "pocl-opencl-icd package), or pass --allow-cpu-fallback only for loader/export smoke tests. The CPU "
    "fallback is approximate and is not expected to produce good training output.";

namespace {

// A step loss that stays non-finite this many steps in a row means the model is lost.
constexpr int kNonFiniteLossLimit = 3;

RefineEvent refineEvent(uint32_t iter, const RefineResult& r, std::size_t splats) {
  RefineEvent e;
  e.iter = iter, e.pruned = r.pruned, e.added = r.added, e.replaced = r.replaced, e.oversized = r.oversized;
  e.highGrad = r.highGrad, e.growthBudget = r.growthBudget, e.aboveThreshold = r.aboveThreshold;
  e.target = r.target, e.splats = splats;
  return e;
}

// Everything one run owns between start-up and its end.
class TrainingRun {
 public:
  // options, engine and both streams are held by reference and must outlive the run. planRun
  // throws here, before anything is loaded, when the end doesn't fit.
  TrainingRun(const ProgramOptions& options, TrainingEngine& engine, std::ostream& out, std::ostream& err)
      : options_(options),
        train_(options.train),
        process_(options.process),
        schedule_(planRun(options.train, options.process)),
        engine_(engine),
        out_(out),
        err_(err),
        images_(imageCacheBudgetBytes(), [controlFile = process_.controlFile] {
          // Only a cancel breaks off a decode; a stop-and-export still finishes the iteration and
          // needs its picture.
          return readControlAction(controlFile) == ControlAction::cancel;
        }) {}

  int run() {
    startUp();
    for (;;) {
      // Equality is enough: loopEnd is never below startIter and iter_ grows by one each pass. A
      // start at 50000 with a planned end of 40000 has loopEnd 50000 and finishes without a step.
      if (iter_ == schedule_.loopEnd) {
        images_.waitPrefetch();
        writeLine(out_, DoneEvent{});
        return 0;
      }
      if (std::optional<int> status = iteration()) return *status;
    }
  }

 private:
  void startUp() {
    available_ = engine_.available();
    if (!available_) {
      if (!options_.allowCpuFallback) throw std::runtime_error(kNoDeviceMessage);
      writeLine(err_, WarningEvent{kCpuFallbackWarning});
    }

    writeLine(out_, LoadingEvent{options_.datasetPath.native()});
    dataset_ = loadDataset(options_.datasetPath, options_.load, out_);
    for (const std::string& warning : dataset_.warnings) writeLine(err_, WarningEvent{warning});
    writeLine(out_, LoadedEvent{dataset_.train.views.size(), dataset_.eval ? dataset_.eval->views.size() : 0});

    splats_ = createInitialSplats(dataset_, options_.train, options_.model, options_.process);
    writeLine(out_, InitializedEvent{splats_.count(), splats_.shDegree});
    requireStartInView(splats_, dataset_.train);

    if (options_.verbose) {
      printProjectionProbe(splats_, dataset_.train.views.front(), out_);
      if (dataset_.eval && !dataset_.eval->views.empty()) printProjectionProbe(splats_, dataset_.eval->views.front(), out_);
    }

    exportFolder_ = resolveExportPath(options_);
    if (process_.alignToFirstCamera && !dataset_.train.views.empty()) {
      writeLine(out_, AlignmentEvent{dataset_.train.views.front().image.name()});
      alignmentCamera_ = dataset_.train.views.front().camera;
    }

    const auto seed = static_cast<uint32_t>(process_.seed);
    viewRng_.seed(seed);
    // Both generators share one seed, so flipping fixed bits keeps the noise from replaying the
    // sequence behind the view order.
    backgroundRng_.seed(seed ^ 0x9e3779b9u);
    order_.resize(dataset_.train.views.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    // Starting at the end makes the first iteration shuffle before it picks a view.
    position_ = order_.size();
    scene_ = dataset_.train;
    images_.reset(scene_);

    start_ = std::chrono::steady_clock::now();
    yieldMs_ = train_.gpuYieldMs;
    if (process_.desktopFriendly) {
      yieldMs_ = std::max(yieldMs_, 5u);
      writeLine(out_, DesktopFriendlyEvent{yieldMs_});
    }
    iter_ = process_.startIter;
    level_ = 0;
  }

  // One pass of the loop; a value ends the run with that status.
  std::optional<int> iteration() {
    if (readControlAction(process_.controlFile) == ControlAction::cancel) {
      images_.waitPrefetch();
      return 2;
    }

    const uint32_t level = lodLevelAt(iter_, train_, schedule_.lodLevels);
    // enterLodLevel needs the old level_ to name the finished stage's export, so level_ changes
    // only afterwards.
    if (level > level_) {
      enterLodLevel(level);
      level_ = level;
    }

    if (position_ == order_.size()) {
      images_.waitPrefetch();
      shuffleViewOrder(order_, viewRng_);
      position_ = 0;
    }
    // Normally the previous pass already asked for this view; right after a shuffle nothing has.
    prefetchNext();
    const uint64_t view = order_[position_++];
    const Image* loaded = nullptr;
    try {
      loaded = &images_.get(view);
    } catch (const DecodeStopped&) {
      // The decode heard the run's cancel before the loop did.
      images_.waitPrefetch();
      return 2;
    }
    const Image& target = *loaded;
    prefetchNext();

    // A fresh copy each step, so the noise never builds up in train_. The clamp below is needed
    // because noise can push a channel outside 0 to 1.
    TrainConfig stepConfig = train_;
    addBackgroundNoise(stepConfig.backgroundColor, stepConfig.backgroundNoiseStrength, backgroundRng_);
    for (float& c : stepConfig.backgroundColor) c = std::clamp(c, 0.0f, 1.0f);
    stepConfig.gpuYieldMs = yieldMs_;

    const Camera& camera = scene_.views[view].camera;
    // The CPU step gets only lrCoeffsDc from the config, so the background noise and the yield
    // reach engine steps alone.
    const TrainStepResult step = available_
                                     ? engine_.trainStep(splats_, target, camera, stepConfig, options_.model, iter_)
                                     : cpuTrainStep(splats_, target, camera, stepConfig.lrCoeffsDc);
    checkLoss(step.loss);

    RefineResult refine;
    if (refinementDue(iter_, level_, train_)) {
      // Refinement edits splats_ on the host, so the engine's trained values must be fetched
      // first; otherwise it would work on old ones.
      if (available_) engine_.syncTrainingState(splats_);
      refine = refineSplatsOrvaneStyle(splats_, train_, iter_, viewRng_);
      if (available_) {
        if (!refine.rowRemap.empty()) {
          // A remap means that rows changed place, so the optimizer's state has to follow them to
          // their new positions.
          engine_.remapOptimizerState(refine.rowRemap, refine.countBefore, splats_.shDegree);
        } else {
          // The model kept its shape, but its scales were decayed on the host: without an upload
          // the engine's copy would overwrite the decay at the next sync.
          engine_.uploadParametersKeepingMoments();
        }
      }
    }

    const ControlAction action = readControlAction(process_.controlFile);
    // From here iter_ counts finished steps, while level_ is still the stage of the step just
    // taken. After step 29999 of 30000 base iterations, iter_ is 30000 and level_ is 0, so the
    // final base evaluation still runs.
    ++iter_;
    if (action == ControlAction::cancel) {
      images_.waitPrefetch();
      return 2;
    }
    const bool stop = action == ControlAction::stopAndExport;

    if (options_.verbose && (refine.pruned != 0 || refine.added != 0)) {
      writeLine(out_, refineEvent(iter_, refine, splats_.count()));
    }
    if (iter_ % 5 == 0 || iter_ == schedule_.end || stop) {
      IterEvent line;
      line.iter = iter_;
      line.level = level_;
      line.levels = schedule_.lodLevels;
      line.loss = step.loss;
      line.visible = step.visible;
      line.splats = splats_.count();
      line.elapsedSeconds = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count());
      writeLine(out_, line);
    }

    if (level_ == 0 && dataset_.eval && process_.evalEvery != 0 &&
        (iter_ % process_.evalEvery == 0 || iter_ == train_.totalTrainIters)) {
      if (available_) engine_.syncTrainingState(splats_);
      runEvaluation(splats_, available_ ? &engine_ : nullptr, *dataset_.eval, exportFolder_, process_.evalSaveToDisk,
                    iter_, out_, trainingBackground(train_));
    }

    if (level_ == 0) {
      // When LOD stages follow, the closing export of the base model is left to enterLodLevel on
      // the next pass.
      if ((process_.exportEvery != 0 && iter_ % process_.exportEvery == 0) || stop ||
          (iter_ == schedule_.end && schedule_.lodLevels == 0)) {
        exportModel(process_.exportName, iter_, train_.totalTrainIters);
      }
    } else if (iter_ == schedule_.end || stop) {
      exportModel(lodExportName(process_.exportName, level_), train_.lodRefineSteps, train_.lodRefineSteps);
    }

    if (stop) {
      images_.waitPrefetch();
      writeLine(out_, StopRequestedEvent{});
      writeLine(out_, DoneEvent{});
      return 0;
    }
    return std::nullopt;
  }

  void prefetchNext() {
    if (position_ < order_.size()) images_.prefetch(order_[position_]);
  }

  // Counts consecutive failures only: two NaN losses and then a finite one start again from 0,
  // while three in a row throw. iter_ isn't incremented yet, so the message adds 1.
  void checkLoss(float loss) {
    if (std::isfinite(loss)) {
      nonFiniteLosses_ = 0;
      return;
    }
    if (++nonFiniteLosses_ >= kNonFiniteLossLimit) {
      throw std::runtime_error("Training diverged: loss is not finite at iteration " +
                               std::to_string(uint64_t(iter_) + 1));
    }
  }

  // Syncs first so that the export holds the engine's current values. Without an alignment camera
  // exportCheckpoint gets a null pointer.
  void exportModel(const std::string& name, uint32_t iterValue, uint32_t totalValue) {
    if (available_) engine_.syncTrainingState(splats_);
    exportCheckpoint(splats_, exportFolder_, name, iterValue, totalValue,
                     alignmentCamera_ ? &*alignmentCamera_ : nullptr, out_, err_);
  }

  // Closes the finished stage, then prepares the next. The export must come before decimation,
  // which thins splats_ in place.
  void enterLodLevel(uint32_t level) {
    if (level_ == 0) {
      exportModel(process_.exportName, iter_, train_.totalTrainIters);
    } else {
      exportModel(lodExportName(process_.exportName, level_), iter_, train_.lodRefineSteps);
    }
    writeLine(out_, LodStartEvent{level, schedule_.lodLevels, train_.lodDecimationKeep});
    if (train_.lodDecimationKeep <= 99 && splats_.count() >= 2) decimateSplats(splats_, train_.lodDecimationKeep);
    // The factor is a power of the level: 50 percent gives 0.5 at level 1 and 0.25 at level 2,
    // which is reported as 25.
    const float scale = std::pow(static_cast<float>(train_.lodImageScale) / 100.0f, static_cast<float>(level));
    images_.waitPrefetch();
    // Scaled from the full-size dataset_.train and not from scene_, or the factors would compound:
    // level 2 would shrink 0.5 by 0.25 to 0.125.
    scene_ = scale < 1.0f ? dataset_.train.withImageScale(scale) : dataset_.train;
    images_.reset(scene_);
    writeLine(out_, LodReadyEvent{level, splats_.count(), scale * 100.0f});
  }

  const ProgramOptions& options_;
  const TrainConfig& train_;
  const ProcessConfig& process_;
  const RunSchedule schedule_;
  TrainingEngine& engine_;
  std::ostream& out_;
  std::ostream& err_;

  // Set once in startUp; the later calls that train, sync or upload through the engine are guarded
  // by it.
  bool available_ = false;
  Dataset dataset_;
  SplatData splats_;
  std::filesystem::path exportFolder_;
  std::optional<Camera> alignmentCamera_;
  std::mt19937 viewRng_;
  std::mt19937 backgroundRng_;
  // The training view indices in the current shuffled order. position_ is the next one to use, and
  // reaching the end means a new shuffle.
  std::vector<uint64_t> order_;
  std::size_t position_ = 0;
  Scene scene_;
  TrainingImages images_;
  std::chrono::steady_clock::time_point start_;
  uint32_t yieldMs_ = 0;
  uint32_t iter_ = 0;
  uint32_t level_ = 0;
  int nonFiniteLosses_ = 0;
};

}  // namespace

int runTrainerWith(const ProgramOptions& options, TrainingEngine& engine, std::ostream& out, std::ostream& err) {
  TrainingRun run(options, engine, out, err);
  return run.run();
}

// Builds the real engine and hands over to runTrainerWith. The first planRun result is dropped:
// the call is there for its exception, and TrainingRun plans again for itself.
int runTrainer(const ProgramOptions& options, const char* argv0, std::ostream& out, std::ostream& err) {
  // The planned end is checked before the engine compiles its kernels, which takes a while.
  planRun(options.train, options.process);
  // Before the engine exists, so the OpenCL driver's worker threads inherit the lower priority.
  if (options.process.desktopFriendly) lowerProcessPriority();
  GpuContext engine(findKernelSourcePath(argv0));
  return runTrainerWith(options, engine, out, err);
}

}  // namespace orvane
