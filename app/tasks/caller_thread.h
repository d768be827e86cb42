// The awaited hop from a step's worker thread to its caller's thread. Steps report progress,
// log text and child process identifiers through plain callbacks; wrapping a callback with
// `onCallerThread` makes every call run on the caller's thread and return only after it ran
// there, so reports arrive in order and the step goes on only once a report was taken.
//
// This folder has one that runs work in place and one with a thread of its own (tests,
// command-line use); the one that runs work on the Qt UI thread belongs to the app's model. The
// hop blocks the step's thread: see README.md for who may use it without deadlocking.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <type_traits>

#include "app/tasks/serial_queue.h"
#include "app/tasks/step_handlers.h"

namespace nimbrel::tasks {

class CallerThread {
 public:
  virtual ~CallerThread() = default;
  // Runs `work` on the caller's thread and returns when it has finished; an exception thrown by
  // `work` is rethrown here, on the step's thread.
  virtual void runAndWait(const std::function<void()>& work) = 0;
};

// Runs the work on the thread that asks: for callers that wait for the step themselves.
class ImmediateCallerThread : public CallerThread {
 public:
  void runAndWait(const std::function<void()>& work) override { work(); }
};

// A thread of its own that runs the work it is given, one item after another, in order.
class QueueCallerThread : public CallerThread {
 public:
  QueueCallerThread();
  ~QueueCallerThread() override;  // finishes queued work, then joins
  QueueCallerThread(const QueueCallerThread&) = delete;
  QueueCallerThread& operator=(const QueueCallerThread&) = delete;

  void runAndWait(const std::function<void()>& work) override;
  std::thread::id threadId() const { return queue_.threadId(); }

 private:
  SerialQueue queue_;
};

// `handler` wrapped so that each call hops to `caller` and waits. An empty handler stays empty.
template <typename... Args>
std::function<void(Args...)> onCallerThread(std::shared_ptr<CallerThread> caller,
                                            std::function<void(Args...)> handler) {
  if (!handler) return {};
  return [caller = std::move(caller), handler = std::move(handler)](Args... args) {
    // The arguments are copied, so the caller's thread never sees the step's temporaries.
    caller->runAndWait([&handler, ... copies = std::decay_t<Args>(args)]() { handler(copies...); });
  };
}

}  // namespace nimbrel::tasks
