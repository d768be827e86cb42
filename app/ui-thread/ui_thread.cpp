#include "app/ui-thread/ui_thread.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QtGlobal>

namespace nimbrel::uithread {

struct Mailbox::State {
  std::mutex lock;
  std::condition_variable changed;  // a waited call ran, or the mailbox closed
  std::deque<std::function<void()>> queue;
  bool closed = false;
  bool wakePending = false;  // a wake-up is on its way to the UI thread

  // Asks the UI thread to drain. Called with `wakePending` set by the caller.
  static void wake(const std::shared_ptr<State>& state);

  // On the UI thread: runs what was queued when the wake-up arrived. Work queued meanwhile gets a
  // wake-up of its own, so a worker that keeps posting cannot hold the event loop in one event.
  static void drain(const std::shared_ptr<State>& state) {
    std::size_t batch = 0;
    {
      const std::lock_guard guard(state->lock);
      batch = state->queue.size();
    }
    for (std::size_t i = 0; i < batch; ++i) {
      std::function<void()> work;
      {
        const std::lock_guard guard(state->lock);
        if (state->closed || state->queue.empty()) break;
        work = std::move(state->queue.front());
        state->queue.pop_front();
      }
      try {
        work();
      } catch (const std::exception& error) {
        qCritical("Work posted to the UI thread failed: %s", error.what());
      } catch (...) {
        qCritical("Work posted to the UI thread failed.");
      }
    }
    bool again = false;
    {
      const std::lock_guard guard(state->lock);
      again = !state->closed && !state->queue.empty();
      state->wakePending = again;
    }
    if (again) wake(state);
  }

  // Queues `work`; false when closed.
  static bool enqueue(const std::shared_ptr<State>& state, std::function<void()> work) {
    bool needsWake = false;
    {
      const std::lock_guard guard(state->lock);
      if (state->closed) return false;
      state->queue.push_back(std::move(work));
      needsWake = !state->wakePending;
      state->wakePending = true;
    }
    if (needsWake) wake(state);
    return true;
  }
};

namespace {

// The wake-up. Nothing of ours travels in Qt's event queue: Qt is not instrumented, so TSan could
// not see that what a worker put there was handed over. The mailboxes to drain wait in a list
// under a std::mutex, and a queued call by name (no functor, no arguments) on an object living
// on the UI thread only makes that thread look at the list.
class Waker : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void drainAll();
};

std::mutex wakeLock;
Waker* waker = nullptr;                       // of `wakerApp`; under wakeLock
const QCoreApplication* wakerApp = nullptr;   // under wakeLock
std::vector<std::weak_ptr<Mailbox::State>> awaiting;  // under wakeLock
bool wakeSent = false;                        // under wakeLock

// Made on the application's own thread as the application starts, so that the thread which reads
// the waker (Qt, on delivering a wake-up) is the one that made it. A mailbox used before that
// (no application yet, or one made before this library was loaded) makes it on first use.
void makeWaker() {
  const std::lock_guard guard(wakeLock);
  waker = new Waker();
  wakerApp = QCoreApplication::instance();
  wakeSent = false;
}
Q_COREAPP_STARTUP_FUNCTION(makeWaker)

void Waker::drainAll() {
  std::vector<std::weak_ptr<Mailbox::State>> states;
  {
    const std::lock_guard guard(wakeLock);
    states.swap(awaiting);
    wakeSent = false;
  }
  for (const std::weak_ptr<Mailbox::State>& weak : states) {
    // A mailbox that went meanwhile has nothing left to run.
    if (std::shared_ptr<Mailbox::State> state = weak.lock()) Mailbox::State::drain(state);
  }
}

bool onUiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace

void Mailbox::State::wake(const std::shared_ptr<State>& state) {
  QCoreApplication* app = QCoreApplication::instance();
  Waker* target = nullptr;
  {
    const std::lock_guard guard(wakeLock);
    if (app && (app != wakerApp || !waker)) {
      // The waker of an application that went is left behind: its thread has no loop any more.
      waker = new Waker();
      if (waker->thread() != app->thread()) waker->moveToThread(app->thread());
      wakerApp = app;
      wakeSent = false;
    }
    if (app) {
      awaiting.push_back(state);
      if (!wakeSent) {
        wakeSent = true;
        target = waker;
      }
    }
  }
  if (!app) {
    const std::lock_guard guard(state->lock);
    state->wakePending = false;
    return;
  }
  if (target) QMetaObject::invokeMethod(target, "drainAll", Qt::QueuedConnection);
}

Mailbox::Mailbox() : state_(std::make_shared<State>()) {}

Mailbox::~Mailbox() { close(); }

void Mailbox::post(std::function<void()> work) {
  if (!work || !QCoreApplication::instance()) return;
  State::enqueue(state_, std::move(work));
}

void Mailbox::runAndWait(const std::function<void()>& work) {
  if (onUiThread()) {
    if (!isClosed()) work();
    return;
  }
  if (!QCoreApplication::instance()) return;
  // The call owns a copy of the work: a close can release the waiter while it runs.
  struct Call {
    bool done = false;
    std::exception_ptr failure;
  };
  auto call = std::make_shared<Call>();
  const std::shared_ptr<State> state = state_;
  const bool queued = State::enqueue(state, [state, call, work] {
    std::exception_ptr failure;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      const std::lock_guard guard(state->lock);
      // Moved, not copied: the exception's count of owners lives in the uninstrumented C++
      // runtime, so the exception must end on the waiter's thread alone (see below).
      call->failure = std::move(failure);
      call->done = true;
    }
    state->changed.notify_all();
  });
  if (!queued) return;
  std::exception_ptr failure;
  {
    std::unique_lock guard(state->lock);
    state->changed.wait(guard, [&] { return call->done || state->closed; });
    failure = std::move(call->failure);
  }
  if (failure) std::rethrow_exception(failure);
}

void Mailbox::close() {
  std::deque<std::function<void()>> dropped;
  {
    const std::lock_guard guard(state_->lock);
    state_->closed = true;
    dropped.swap(state_->queue);
  }
  state_->changed.notify_all();
  // `dropped` goes here, outside the lock: its closures may hold what posts again.
}

bool Mailbox::isClosed() const {
  const std::lock_guard guard(state_->lock);
  return state_->closed;
}

std::shared_ptr<Mailbox> Mailbox::application() {
  static std::mutex lock;
  static const QCoreApplication* owner = nullptr;
  static std::shared_ptr<Mailbox> current;
  const std::lock_guard guard(lock);
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    auto none = std::make_shared<Mailbox>();
    none->close();
    return none;
  }
  if (app != owner || !current || current->isClosed()) {
    current = std::make_shared<Mailbox>();
    owner = app;
    QObject::connect(app, &QObject::destroyed, [weak = std::weak_ptr<Mailbox>(current)] {
      if (std::shared_ptr<Mailbox> mailbox = weak.lock()) mailbox->close();
    });
  }
  return current;
}

}  // namespace nimbrel::uithread

#include "ui_thread.moc"
