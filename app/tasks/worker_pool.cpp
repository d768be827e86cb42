#include "app/tasks/worker_pool.h"

#include <utility>

namespace nimbrel::tasks {

WorkerPool::WorkerPool() = default;

WorkerPool::~WorkerPool() {
  waitForDone();
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::start(std::function<void()> work) {
  bool needsThread = false;
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    // Each idle thread answers for one queued closure; one more closure needs one more thread.
    needsThread = queue_.size() > idle_;
    if (needsThread) threads_.emplace_back([this] { loop(); });
  }
  if (!needsThread) wake_.notify_one();
}

void WorkerPool::waitForDone() {
  std::unique_lock lock(mutex_);
  ++waiters_;
  done_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
  --waiters_;
}

bool WorkerPool::isWaitedFor() const {
  const std::lock_guard lock(mutex_);
  return waiters_ > 0;
}

std::size_t WorkerPool::threadCount() const {
  const std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    work();
    // The closure's captures go before the pool says it is done: they may hold what its
    // waiter is about to destroy.
    work = nullptr;
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) done_.notify_all();
  }
}

WorkerPool& backgroundWorkers() {
  static WorkerPool pool;
  return pool;
}

}  // namespace nimbrel::tasks
