// The one place where work from other threads reaches the UI thread: queued Qt calls onto a
// receiver living there. Background readings post their results (the poster never waits);
// steps hop with the tasks library's awaited CallerThread. Once the receiver is closed (its
// model is being destroyed) nothing more runs on it: posted work is dropped and an awaited hop
// returns at once without running.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QObject>

#include "app/tasks/caller_thread.h"

namespace nimbrel::model {

// A receiver on the thread that makes it (the UI thread). Shared by whoever posts to it, so a
// worker may outlive the model that made it.
class UiThreadMailbox {
 public:
  UiThreadMailbox();
  ~UiThreadMailbox();  // the receiver is deleted on its own thread
  UiThreadMailbox(const UiThreadMailbox&) = delete;
  UiThreadMailbox& operator=(const UiThreadMailbox&) = delete;

  // Queues `work` onto the UI thread and returns at once. Dropped when closed before it runs.
  void post(std::function<void()> work);
  // Runs `work` on the UI thread and returns when it has run (in place when called there).
  // Returns without running it once closed; rethrows what `work` throws.
  void runAndWait(const std::function<void()>& work);
  // From the UI thread, before the owner goes: nothing posted runs after this.
  void close();
  bool isClosed() const;

 private:
  QObject* receiver_;  // lives on the UI thread until the mailbox goes
  std::shared_ptr<std::atomic<bool>> closed_;
};

// The awaited hop of the tasks library onto the UI thread, for the steps' report handlers.
class QtCallerThread : public tasks::CallerThread {
 public:
  explicit QtCallerThread(std::shared_ptr<UiThreadMailbox> mailbox) : mailbox_(std::move(mailbox)) {}
  void runAndWait(const std::function<void()>& work) override { mailbox_->runAndWait(work); }

 private:
  std::shared_ptr<UiThreadMailbox> mailbox_;
};

}  // namespace nimbrel::model
