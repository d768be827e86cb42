/*
 * Passes work through a locked queue to one thread. The asking thread blocks on a signal in its
 * own stack frame until its item has run, so the item may refer to the caller's locals, and an
 * exception travels back through one of them.
 */
#include "app/input-prep/caller_thread.h"

#include <exception>

namespace nimbrel::inputprep {

QueueCallerThread::QueueCallerThread() : thread_([this] { loop(); }) {}

QueueCallerThread::~QueueCallerThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void QueueCallerThread::runAndWait(const std::function<void()>& work) {
  if (std::this_thread::get_id() == thread_.get_id()) {  // already there: waiting would deadlock
    work();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      // Signalled under the lock, so the waiter cannot return and destroy doneSignal while
      // notify_one still uses it.
      std::lock_guard doneLock(doneMutex);
      done = true;
      doneSignal.notify_one();
    });
  }
  wake_.notify_one();
  std::unique_lock doneLock(doneMutex);
  doneSignal.wait(doneLock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

void QueueCallerThread::loop() {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping ends the loop only once the queue is empty, or queued callers would wait forever.
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
  }
}

}  // namespace nimbrel::inputprep
