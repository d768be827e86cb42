// Where reports of a run are received (the UI thread), reports may still arrive after the run
// has ended, posted before its end. The gate lets only those of the current, unfinished run
// through, so a late "training" record never overwrites "complete" or "cancelled".
#pragma once

#include <cstdint>
#include <mutex>

#include "app/trainer-runner/run_records.h"

namespace nimbrel::trainer {

class RunReportGate {
 public:
  // A new run's id; reports of every earlier run are dropped from now on.
  std::uint64_t beginRun() {
    std::lock_guard guard(mutex_);
    ended_ = false;
    return ++current_;
  }
  // Drops every later report of run `runId`.
  void endRun(std::uint64_t runId) {
    std::lock_guard guard(mutex_);
    if (runId == current_) ended_ = true;
  }
  bool accepts(const SplatConversionProgress& progress) const {
    std::lock_guard guard(mutex_);
    return !ended_ && progress.runId == current_ && current_ != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t current_ = 0;
  bool ended_ = false;
};

}  // namespace nimbrel::trainer
