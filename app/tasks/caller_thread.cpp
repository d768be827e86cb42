#include "app/tasks/caller_thread.h"

namespace nimbrel::tasks {

QueueCallerThread::QueueCallerThread() = default;
QueueCallerThread::~QueueCallerThread() = default;

void QueueCallerThread::runAndWait(const std::function<void()>& work) {
  if (queue_.isCurrent()) {  // already there: waiting would deadlock
    work();
    return;
  }
  queue_.submit([&work] { work(); }).get();  // rethrows what `work` threw
}

}  // namespace nimbrel::tasks
