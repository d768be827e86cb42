/*
 * Keeps passes in the order they were recorded, under one mutex so threads can log and read
 * concurrently. Readers get copies, which later calls cannot change.
 */
#include "app/renderer/device/command_recorder.h"

namespace nimbrel {

void CommandRecorder::record(RecordedPass pass) {
  const std::lock_guard lock(mutex_);
  passes_.push_back(std::move(pass));
}

std::vector<RecordedPass> CommandRecorder::passes() const {
  const std::lock_guard lock(mutex_);
  return passes_;
}

std::vector<RecordedPass> CommandRecorder::passesLabelled(const std::string& prefix) const {
  const std::lock_guard lock(mutex_);
  std::vector<RecordedPass> found;
  for (const RecordedPass& pass : passes_) {
    // Searching from position 0 can match only there, making this a starts-with test.
    if (pass.label.rfind(prefix, 0) == 0) found.push_back(pass);
  }
  return found;
}

void CommandRecorder::clear() {
  const std::lock_guard lock(mutex_);
  passes_.clear();
}

}  // namespace nimbrel
