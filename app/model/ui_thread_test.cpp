#include "app/model/ui_thread.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QThread>

namespace nimbrel::model {
namespace {

// Processes UI-thread events until `done` holds: the worker threads here are real, so this
// waits for them, bounded by a generous deadline.
template <typename Done>
bool processEventsUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents();
    std::this_thread::yield();
  }
  return done();
}

TEST(UiThreadMailbox, PostedWorkRunsOnTheUiThreadAndNotAfterClose) {
  auto mailbox = std::make_shared<UiThreadMailbox>();
  std::atomic<int> ran{0};
  QThread* uiThread = QThread::currentThread();
  std::atomic<bool> ranOnUiThread{false};
  std::thread worker([&] {
    mailbox->post([&] {
      ranOnUiThread = QThread::currentThread() == uiThread;
      ++ran;
    });
  });
  worker.join();
  EXPECT_EQ(ran, 0);  // nothing runs until the UI thread takes it
  ASSERT_TRUE(processEventsUntil([&] { return ran == 1; }));
  EXPECT_TRUE(ranOnUiThread);

  // Posted before the close, delivered after it: dropped.
  mailbox->post([&] { ++ran; });
  mailbox->close();
  mailbox->post([&] { ++ran; });
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, 1);
}

TEST(UiThreadMailbox, AwaitedHopRunsOnTheUiThreadAndRethrows) {
  auto mailbox = std::make_shared<UiThreadMailbox>();
  QtCallerThread caller(mailbox);
  QThread* uiThread = QThread::currentThread();
  std::atomic<bool> workerDone{false};
  bool ranOnUiThread = false;
  bool rethrown = false;
  std::thread worker([&] {
    caller.runAndWait([&] { ranOnUiThread = QThread::currentThread() == uiThread; });
    try {
      caller.runAndWait([] { throw std::runtime_error("report failed"); });
    } catch (const std::runtime_error&) {
      rethrown = true;
    }
    workerDone = true;
  });
  bool finished = processEventsUntil([&] { return workerDone.load(); });
  worker.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(ranOnUiThread);
  EXPECT_TRUE(rethrown);

  // On the UI thread itself it runs in place; once closed it returns without running.
  int inPlace = 0;
  caller.runAndWait([&] { ++inPlace; });
  EXPECT_EQ(inPlace, 1);
  mailbox->close();
  std::thread late([&] { caller.runAndWait([&] { ++inPlace; }); });
  late.join();
  EXPECT_EQ(inPlace, 1);
}

TEST(UiThreadMailbox, AWaitingWorkerIsReleasedWhenTheMailboxClosesFirst) {
  auto mailbox = std::make_shared<UiThreadMailbox>();
  std::atomic<bool> started{false};
  std::atomic<bool> workerDone{false};
  int ran = 0;
  std::thread worker([&] {
    started = true;
    mailbox->runAndWait([&] { ++ran; });
    workerDone = true;
  });
  while (!started) std::this_thread::yield();
  mailbox->close();
  bool finished = processEventsUntil([&] { return workerDone.load(); });
  worker.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace nimbrel::model
