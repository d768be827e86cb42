// Threads of the app's own for its long work: a step's worker, the readings of an input, the
// conversion of a file for viewing, COLMAP's capability probe, a panorama's inspection. Qt's
// global pool is left to Qt: its raster engine hands the parts of a large fill to that pool and
// waits for them on the UI thread, so long work there stalls the window's painting.
//
// A closure given to `start` runs at once, on an idle thread of the pool or on a new one: these
// works wait on child processes, the disk and each other, so none may queue behind another of
// another kind. A kind with a bound (`JobKind::atOnce`) runs at most that many of its own at once
// and queues the rest in the order given: twenty inspections of large pictures must not decode
// twenty pictures at once. A thread idle for the pool's idle lifetime ends; so a closure that
// starts a child process must wait for it before it returns (a child is signalled when the
// thread that started it ends; see README.md).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace nimbrel::tasks {

// What a job is, for the bound on how many of it run at once. A kind without a name, or with
// `atOnce` 0, is unbounded.
struct JobKind {
  std::string name;
  std::size_t atOnce = 0;
};

class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds defaultIdleLifetime{10'000};

  explicit WorkerPool(std::chrono::milliseconds idleLifetime = defaultIdleLifetime);
  ~WorkerPool();  // waits for every closure given, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work` on a thread of the pool and returns at once; a bounded kind's work may first wait
  // for one of its own to end. An exception that leaves `work` ends the program, as on any
  // thread of its own.
  void start(std::function<void()> work);
  void start(const JobKind& kind, std::function<void()> work);
  // Returns once every closure given so far, and every closure those gave meanwhile, has
  // returned. Never call it from the pool's own threads: it would wait for itself.
  void waitForDone();
  // Whether some thread waits in `waitForDone` (or the destructor) now.
  bool isWaitedFor() const;
  // The threads made so far.
  std::size_t threadCount() const;
  // The threads there now: those made less those that ended after their idle lifetime.
  std::size_t liveThreadCount() const;

 private:
  using Threads = std::list<std::thread>;
  struct KindState {
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };

  // Each with the lock held.
  void queueLocked(std::function<void()> work, bool& notify);
  std::function<void()> boundedLocked(const JobKind& kind, std::function<void()> work);
  void kindEnded(const std::string& kind);
  Threads takeRetiredLocked();
  void loop(Threads::iterator self);

  const std::chrono::milliseconds idleLifetime_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // work was queued, or the pool is going
  std::condition_variable done_;  // the last running closure returned
  std::deque<std::function<void()>> queue_;
  std::map<std::string, KindState> kinds_;
  std::size_t kindWaiting_ = 0;  // closures held back by their kind's bound
  std::size_t idle_ = 0;         // threads waiting for work
  std::size_t running_ = 0;      // closures taken and not yet returned
  std::size_t waiters_ = 0;
  std::size_t made_ = 0;
  bool stopping_ = false;
  Threads threads_;  // live threads
  Threads retired_;  // threads whose loop has returned, joined by the next start or the end
};

}  // namespace nimbrel::tasks
