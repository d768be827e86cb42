// The one way from any thread onto the UI thread (the thread of the QCoreApplication) for the
// model, the shell and the viewers.
//
// Work waits in a queue guarded by a std::mutex; a queued Qt call is only the wake-up that makes
// the UI thread drain it. So every hand-over goes through a lock that ThreadSanitizer sees (Qt's
// own event queue is not instrumented), and the order of posts is the order of runs.
//
// Once closed (its owner is going), nothing more runs: posted work is dropped, a worker waiting
// in `runAndWait` is released without its work running.
#pragma once

#include <functional>
#include <memory>

#include "app/tasks/caller_thread.h"

namespace nimbrel::uithread {

class Mailbox {
 public:
  // Usable from any thread; its work runs on the application's thread.
  Mailbox();
  ~Mailbox();  // closes
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Queues `work` and returns at once, also on the UI thread itself (the work runs later, from
  // the event loop). Dropped when closed before it runs, or when there is no application. An
  // exception `work` throws is written to the log: it has no caller to reach, and the event loop
  // must go on with the rest of the queue.
  void post(std::function<void()> work);
  // Runs `work` on the UI thread and returns when it has run; in place when called there.
  // Returns without running it once closed; rethrows what `work` throws.
  void runAndWait(const std::function<void()>& work);
  // Nothing posted runs after this; waiting workers are released. Call it on the UI thread (a
  // call elsewhere cannot stop work that has already started there).
  void close();
  bool isClosed() const;

  // The application's own mailbox, for work that belongs to no one window (the renderer's posts):
  // closed when the application goes, a new one for the next application.
  static std::shared_ptr<Mailbox> application();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The tasks library's awaited hop onto the UI thread, for the steps' report handlers.
class QtCallerThread : public tasks::CallerThread {
 public:
  explicit QtCallerThread(std::shared_ptr<Mailbox> mailbox) : mailbox_(std::move(mailbox)) {}
  void runAndWait(const std::function<void()>& work) override { mailbox_->runAndWait(work); }

 private:
  std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace nimbrel::uithread
