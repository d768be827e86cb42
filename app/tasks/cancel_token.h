// Cancellation of a long-running step (preparation, COLMAP, training): the caller keeps a token
// and cancels it; the step tests it at its own safe points and ends with CancellationError.
// Copies of a token share one state, so the step can hold its own copy.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>

namespace nimbrel::tasks {

// The error a cancelled step ends with. Callers tell it apart by type: a cancellation is never
// shown as a failure.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("Cancelled") {}
};

class CancelToken {
 public:
  CancelToken() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

  // Safe from any thread; a cancelled token stays cancelled.
  void cancel() const { cancelled_->store(true, std::memory_order_release); }
  bool isCancelled() const { return cancelled_->load(std::memory_order_acquire); }
  void throwIfCancelled() const {
    if (isCancelled()) throw CancellationError();
  }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace nimbrel::tasks
