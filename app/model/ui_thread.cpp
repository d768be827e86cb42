#include "app/model/ui_thread.h"

#include <exception>

#include <QMetaObject>
#include <QThread>

namespace nimbrel::model {

UiThreadMailbox::UiThreadMailbox()
    : receiver_(new QObject()), closed_(std::make_shared<std::atomic<bool>>(false)) {}

UiThreadMailbox::~UiThreadMailbox() { receiver_->deleteLater(); }

void UiThreadMailbox::post(std::function<void()> work) {
  if (closed_->load()) return;
  // Whether to run is decided on the UI thread, where close() is called, so a result posted
  // just before the model went is dropped rather than run on a model being destroyed.
  QMetaObject::invokeMethod(
      receiver_,
      [closed = closed_, work = std::move(work)] {
        if (!closed->load()) work();
      },
      Qt::QueuedConnection);
}

void UiThreadMailbox::runAndWait(const std::function<void()>& work) {
  if (closed_->load()) return;
  std::exception_ptr failure;
  auto run = [&work, &failure, closed = closed_] {
    if (closed->load()) return;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  if (receiver_->thread() == QThread::currentThread()) {
    run();
  } else {
    // The receiver outlives every holder of the mailbox, so the call is always delivered; the
    // UI thread never waits for a step, so blocking here cannot deadlock (app/tasks README).
    QMetaObject::invokeMethod(receiver_, run, Qt::BlockingQueuedConnection);
  }
  if (failure) std::rethrow_exception(failure);
}

void UiThreadMailbox::close() { closed_->store(true); }

bool UiThreadMailbox::isClosed() const { return closed_->load(); }

}  // namespace nimbrel::model
