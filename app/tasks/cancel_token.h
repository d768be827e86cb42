// Cancellation of a long-running step (preparation, COLMAP, training): the caller keeps a token
// and cancels it; the step tests it at its own safe points and ends with CancellationError.
// Copies of a token share one state, so the step can hold its own copy.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>

namespace nimbrel::tasks {

// The error a cancelled step ends with. Callers tell it apart by type: a cancellation is never
// shown as a failure.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("Cancelled") {}
};

// Runs a closure when its token is cancelled, for as long as it lives: the way a token reaches
// what cannot look at it (a child process a thread waits for). Runs at once, on the constructing
// thread, when the token is cancelled already; its destruction waits for a call running on
// another thread, so what the closure touches may go right after it.
using CancelHook = std::stop_callback<std::function<void()>>;

class CancelToken {
 public:
  // Safe from any thread; a cancelled token stays cancelled.
  void cancel() const { source_.request_stop(); }
  bool isCancelled() const { return source_.stop_requested(); }
  void throwIfCancelled() const {
    if (isCancelled()) throw CancellationError();
  }
  // For a CancelHook.
  std::stop_token stopToken() const { return source_.get_token(); }

 private:
  // Mutable: cancelling a shared state is not a change of this copy. Copies share one state.
  mutable std::stop_source source_;
};

}  // namespace nimbrel::tasks
