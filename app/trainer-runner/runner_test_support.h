// For the runner's tests: a scratch folder, a recorder of a run's reports, and a bounded wait for
// a run on a serial queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "app/base/test_support.h"
#include "app/tasks/step_handlers.h"
#include "app/trainer-runner/trainer_output.h"

namespace nimbrel::trainer::testing {

using ScratchFolder = base::testing::TemporaryFolder;
using base::testing::readText;
using base::testing::writeText;

// Every run in these tests ends well within this; a run that does not is a failure, not a hang.
inline constexpr auto runBound = std::chrono::seconds(120);

template <typename T>
bool finishesInTime(std::future<T>& future) {
  return future.wait_for(runBound) == std::future_status::ready;
}

// The progress records and process identifiers of a run, taken on the run's thread.
struct ReportRecorder {
  std::mutex mutex;
  std::vector<SplatConversionProgress> records;
  std::vector<std::optional<std::int64_t>> pids;
  std::promise<std::int64_t> launched;  // set with the first identifier

  ProgressSink sink() {
    return [this](const SplatConversionProgress& progress) {
      std::lock_guard guard(mutex);
      records.push_back(progress);
    };
  }
  tasks::ProcessIdentifierHandler pidHandler() {
    return [this](std::optional<std::int64_t> pid) {
      std::lock_guard guard(mutex);
      if (pids.empty() && pid) launched.set_value(*pid);
      pids.push_back(pid);
    };
  }
  // The phases in the order they came, each repeat run folded into one.
  std::vector<SplatConversionPhase> phases() {
    std::lock_guard guard(mutex);
    std::vector<SplatConversionPhase> result;
    for (const auto& record : records) {
      if (result.empty() || result.back() != record.phase) result.push_back(record.phase);
    }
    return result;
  }
};

}  // namespace nimbrel::trainer::testing
