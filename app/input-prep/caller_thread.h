// The awaited hop from a step's worker thread to its caller's thread. Steps report progress,
// log text and child process identifiers through plain callbacks; wrapping a callback with
// `onCallerThread` makes every call run on the caller's thread and return only after it ran
// there, so reports arrive in order and the step goes on only once a report was taken.
//
// The app's UI layer provides a CallerThread that runs work on the Qt UI thread; this folder has
// one that runs work in place and one with a thread of its own (tests, command-line use).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nimbrel::inputprep {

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
  std::thread::id threadId() const { return thread_.get_id(); }

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

using ProgressHandler = std::function<void(const std::string& text, double fraction)>;
using LogHandler = std::function<void(const std::string& text)>;
// A child process's identifier when it starts, none when it has ended.
using ProcessIdentifierHandler = std::function<void(std::optional<std::int64_t> processIdentifier)>;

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

}  // namespace nimbrel::inputprep
