#include "app/tasks/worker_pool.h"

#include <utility>

namespace nimbrel::tasks {

WorkerPool::WorkerPool(std::chrono::milliseconds idleLifetime) : idleLifetime_(idleLifetime) {}

WorkerPool::~WorkerPool() {
  waitForDone();
  Threads all;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    all = takeRetiredLocked();
    all.splice(all.end(), threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : all) thread.join();
}

void WorkerPool::start(std::function<void()> work) { start(JobKind{}, std::move(work)); }

void WorkerPool::start(const JobKind& kind, std::function<void()> work) {
  bool notify = false;
  Threads retired;
  {
    const std::lock_guard lock(mutex_);
    retired = takeRetiredLocked();
    if (!kind.name.empty() && kind.atOnce > 0) {
      KindState& state = kinds_[kind.name];
      if (state.running >= kind.atOnce) {
        state.waiting.push_back(boundedLocked(kind, std::move(work)));
        ++kindWaiting_;
      } else {
        ++state.running;
        queueLocked(boundedLocked(kind, std::move(work)), notify);
      }
    } else {
      queueLocked(std::move(work), notify);
    }
  }
  if (notify) wake_.notify_one();
  for (std::thread& thread : retired) thread.join();
}

std::function<void()> WorkerPool::boundedLocked(const JobKind& kind, std::function<void()> work) {
  return [this, name = kind.name, work = std::move(work)]() mutable {
    work();
    work = nullptr;
    kindEnded(name);
  };
}

void WorkerPool::kindEnded(const std::string& kind) {
  bool notify = false;
  {
    const std::lock_guard lock(mutex_);
    KindState& state = kinds_[kind];
    // The place passes to the next of the kind before this closure counts as returned, so a
    // waiter never sees the pool done while one of the kind still waits.
    if (!state.waiting.empty()) {
      std::function<void()> next = std::move(state.waiting.front());
      state.waiting.pop_front();
      --kindWaiting_;
      queueLocked(std::move(next), notify);
    } else {
      --state.running;
    }
  }
  if (notify) wake_.notify_one();
}

void WorkerPool::queueLocked(std::function<void()> work, bool& notify) {
  queue_.push_back(std::move(work));
  // Each idle thread answers for one queued closure; one more closure needs one more thread.
  if (queue_.size() > idle_) {
    const Threads::iterator place = threads_.emplace(threads_.end());
    // The new thread takes the lock before it reads its place, so it finds the thread stored.
    *place = std::thread([this, place] { loop(place); });
    ++made_;
  } else {
    notify = true;
  }
}

WorkerPool::Threads WorkerPool::takeRetiredLocked() { return std::exchange(retired_, {}); }

void WorkerPool::waitForDone() {
  std::unique_lock lock(mutex_);
  ++waiters_;
  done_.wait(lock, [this] { return queue_.empty() && running_ == 0 && kindWaiting_ == 0; });
  --waiters_;
}

bool WorkerPool::isWaitedFor() const {
  const std::lock_guard lock(mutex_);
  return waiters_ > 0;
}

std::size_t WorkerPool::threadCount() const {
  const std::lock_guard lock(mutex_);
  return made_;
}

std::size_t WorkerPool::liveThreadCount() const {
  const std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::loop(Threads::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      const bool woken =
          wake_.wait_for(lock, idleLifetime_, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woken) {
        // Idle for its lifetime: the thread ends, and whoever starts work next joins it.
        retired_.splice(retired_.end(), threads_, self);
        return;
      }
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
    if (running_ == 0 && queue_.empty() && kindWaiting_ == 0) done_.notify_all();
  }
}

}  // namespace nimbrel::tasks
