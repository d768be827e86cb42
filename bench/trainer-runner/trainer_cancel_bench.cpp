// Cancel latency of a training run: from token.requestCancel() to "cancel" in the control file,
// and to the end of the run (the trainer gone, the cancellation thrown). Measured with the
// stand-in trainer, which never reads the file (so the end is the runner's termination), and with
// the built trainer on the synthetic scene, which reads it between steps.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/tasks/cancel_token.h"
#include "app/tasks/serial_queue.h"
#include "app/trainer-runner/splat_conversion_runner.h"
#include "app/trainer-runner/trainer_supervision.h"
#include "orvane/testing/synthetic_dataset.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace nimbrel;
using namespace nimbrel::trainer;

// Measures how long a cancel takes to reach the control file and how long the run then takes to
// end, for two kinds of trainer. For each run, main passes measure a token, a future and a closure
// that supervises the trainer; the closure's callback fulfils the future once the run is under
// way, and only then is the cancel requested. The closure runs on a queue while the calling thread
// polls the file, and the samples end in report. A file that cannot be opened reads as empty here,
// so polling may begin before it exists.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Both times are in milliseconds from the same instant, the cancel request, so toEnd includes
// toControlFile.
struct Sample {
  double toControlFile = 0;
  double toEnd = 0;
};

void report(const char* name, std::vector<Sample> samples) {
  const auto percentile = [&](auto field, double p) {
    std::vector<double> values;
    for (const auto& s : samples) values.push_back(s.*field);
    std::sort(values.begin(), values.end());
    // Rounds to the nearest rank: with 40 samples p50 takes index 20 and p99 index 39, the slowest
    // run. The samples must not be empty, or size() - 1 would wrap round.
    const auto index = static_cast<std::size_t>(p * double(values.size() - 1) + 0.5);
    return values[index];
  };
  std::printf("%s (%zu runs): cancel to control file p50 %.1f ms, p99 %.1f ms; "
              "cancel to end p50 %.1f ms, p99 %.1f ms\n",
              name, samples.size(), percentile(&Sample::toControlFile, 0.5),
              percentile(&Sample::toControlFile, 0.99), percentile(&Sample::toEnd, 0.5),
              percentile(&Sample::toEnd, 0.99));
}

// Asks for cancel once `ready` is set, then times the control file and the run's end.
template <typename Start>
Sample measure(const fs::path& controlFile, SplatConversionControlToken& token,
               std::future<void>& ready, Start start) {
  tasks::SerialQueue queue;
  auto run = queue.submit(start);
  if (ready.wait_for(std::chrono::minutes(5)) != std::future_status::ready) std::abort();
  // Off the start and off the poll's phase, as a user's click is.
  std::this_thread::sleep_for(std::chrono::milliseconds(150 + std::rand() % 100));
  const auto asked = Clock::now();
  token.requestCancel();
  Sample sample;
  const auto limit = asked + std::chrono::minutes(1);
  // The whole content must match. After a minute the loop gives up, and the sample then holds
  // about 60,000 ms instead of failing.
  while (readFile(controlFile) != "cancel" && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  sample.toControlFile = ms(Clock::now() - asked);
  if (run.wait_for(std::chrono::minutes(5)) != std::future_status::ready) std::abort();
  sample.toEnd = ms(Clock::now() - asked);
  // get() rethrows what the run threw. Cancellation is the expected end; any other exception
  // leaves measure and, uncaught in main, stops the bench.
  try {
    run.get();
  } catch (const tasks::CancellationError&) {
  }
  return sample;
}

}  // namespace

int main() {
  const char* runsText = std::getenv("NIMBREL_BENCH_RUNS");
  // Text that is not a number gives 0 from atoi, which is raised to 1, so report has at least one
  // sample.
  const int runs = runsText ? std::max(1, std::atoi(runsText)) : 40;
  std::random_device random;
  const auto scratch = fs::temp_directory_path() /
                       ("nimbrel-cancel-bench-" + std::to_string(::getpid()) + "-" + std::to_string(random()));

  std::vector<Sample> fake;
  for (int i = 0; i < runs; ++i) {
    TrainerRun run;
    run.executable = FAKE_ORVANE_PATH;
    run.runFolder = scratch / "fake" / std::to_string(i);
    run.datasetFolder = run.runFolder / stagedDatasetName;
    run.workingDirectory = run.runFolder;
    fs::create_directories(run.datasetFolder);
    // The temporary stream closes at the end of this statement, so the mode is written before the
    // trainer starts.
    std::ofstream(run.datasetFolder / "fake-mode") << "hang\n";
    SplatConversionControlToken token;
    std::promise<void> launched;
    auto ready = launched.get_future();
    // A promise can be set only once, and a second set_value would throw, so the flag lets just
    // the first pid through.
    bool told = false;
    fake.push_back(measure(run.runFolder / controlFileName, token, ready, [&] {
      superviseTrainer(run, token, {}, [&](std::optional<std::int64_t> pid) {
        if (pid && !told) {
          told = true;
          launched.set_value();
        }
      });
    }));
  }
  report("stand-in trainer", fake);

  synthetic::Options options;
  options.width = 96;
  options.height = 72;
  // Scales the default focal length with the width, which keeps the horizontal field of view.
  options.focal = synthetic::Options{}.focal * 96 / synthetic::Options{}.width;
  options.views = 8;
  synthetic::writeColmapBinary(synthetic::makeScene(options), scratch / "SFM");
  std::vector<Sample> real;
  // A tenth as many runs, at least one: 40 gives 4, and 5 still gives 1.
  for (int i = 0; i < std::max(1, runs / 10); ++i) {
    SplatConversionSettings settings;
    settings.sparseFolder = scratch / "SFM" / "sparse" / "0";
    settings.imageFolder = scratch / "SFM" / "images";
    settings.outputFolder = scratch / "real";
    settings.orvaneExecutable = fs::path(NIMBREL_BIN_DIR) / "orvane";
    // Enough iterations that the run should still be training when the cancel arrives.
    settings.config.totalIterations = 100000;
    const SplatConversionRunner runner(settings);
    SplatConversionControlToken token;
    std::promise<void> training;
    auto ready = training.get_future();
    bool told = false;
    // The path is built here rather than asked of the runner, so conversion i has to use folder i
    // under splats; otherwise the poll would run to its limit.
    const auto controlFile = settings.outputFolder / "splats" / std::to_string(i) / controlFileName;
    real.push_back(measure(controlFile, token, ready, [&] {
      runner.convert(token, [&](const SplatConversionProgress& p) {
        // Waits for iteration 5, so the cancel meets a trainer already stepping rather than one
        // still loading.
        if (p.iteration >= 5 && !told) {
          told = true;
          training.set_value();
        }
      });
    }));
  }
  report("built trainer", real);
  // With an error code, a failed clean-up does not throw after the results are printed.
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
