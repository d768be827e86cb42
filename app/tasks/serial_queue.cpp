/*
 * Closures pass through a mutex-guarded deque to one thread, which takes them from the front until
 * the queue is stopping and empty.
 */
#include "app/tasks/serial_queue.h"

namespace nimbrel::tasks {

SerialQueue::SerialQueue() : thread_([this] { loop(); }) {}

SerialQueue::~SerialQueue() {
  {
    // Set under the lock, or the loop could test its condition, miss the wake-up and sleep on
    // while join() waits.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SerialQueue::submit(std::function<void()> work,
                         std::function<void(std::exception_ptr)> completion) {
  post([work = std::move(work), completion = std::move(completion)] {
    std::exception_ptr failure;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    // `completion` must not throw: nothing above it on this thread catches.
    if (completion) completion(failure);
  });
}

bool SerialQueue::isStopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void SerialQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void SerialQueue::loop() {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Work queued by work that runs during shutdown still runs: the queue ends only when empty.
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so the work may itself post to this queue.
    next();
  }
}

}  // namespace nimbrel::tasks
