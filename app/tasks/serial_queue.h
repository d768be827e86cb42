// A serial work queue: one long-lived thread runs the closures it is given, one after another,
// in the order they were submitted. Runners launch child processes from such a queue, because a
// child is signalled when the thread that started it ends (see README.md).
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace nimbrel::tasks {

class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();  // runs everything already submitted, then joins
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues `work`; the future holds its result or the exception it threw. Waiting on that future
  // from the queue's own thread never returns: the work sits behind the waiter.
  template <typename Work>
  std::future<std::invoke_result_t<Work>> submit(Work work) {
    // std::function must be copyable and a packaged task is not, hence the shared owner.
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Work>()>>(std::move(work));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result;
  }

  // Queues `work` and then, on the queue's thread, `completion` with the exception `work` threw
  // (null when it returned). Nothing waits, so this form is safe from the queue's own thread.
  void submit(std::function<void()> work, std::function<void(std::exception_ptr)> completion);

  // True on the queue's own thread, where waiting for queued work would deadlock.
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
  std::thread::id threadId() const { return thread_.get_id(); }
  // True once destruction has begun; what is queued then still runs. Lets a test hold the queue's
  // thread until the drain has surely begun.
  bool isStopping() const;

 private:
  void post(std::function<void()> work);
  void loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last, so it starts after the members its loop reads
};

}  // namespace nimbrel::tasks
