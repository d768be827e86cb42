// Threads of the app's own for its long work: a step's worker, the readings of an input, the
// conversion of a file for viewing, COLMAP's capability probe, a panorama's inspection. Qt's
// global pool is left to Qt: its raster engine hands the parts of a large fill to that pool and
// waits for them on the UI thread, so long work there stalls the window's painting.
//
// A closure given to `start` runs at once, on an idle thread of the pool or on a new one: these
// works wait on child processes, the disk and each other, so none may queue behind another. A
// thread stays for the next work until the pool goes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbrel::tasks {

class WorkerPool {
 public:
  WorkerPool();
  ~WorkerPool();  // waits for every closure given, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work` on a thread of the pool and returns at once. An exception that leaves `work`
  // ends the program, as on any thread of its own.
  void start(std::function<void()> work);
  // Returns once every closure given so far, and every closure those gave meanwhile, has
  // returned. Never call it from the pool's own threads: it would wait for itself.
  void waitForDone();
  // Whether some thread waits in `waitForDone` (or the destructor) now.
  bool isWaitedFor() const;
  // The threads made so far: the most closures that ran at once.
  std::size_t threadCount() const;

 private:
  void loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // work was queued, or the pool is going
  std::condition_variable done_;  // the last running closure returned
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;     // threads waiting for work
  std::size_t running_ = 0;  // closures taken and not yet returned
  std::size_t waiters_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The app's pool, for the whole process. The app waits for it at its end, after its windows
// (and the mailboxes their workers report through) have gone and before it lets go of the
// instance lock.
WorkerPool& backgroundWorkers();

}  // namespace nimbrel::tasks
