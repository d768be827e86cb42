#include "app/ui-thread/ui_thread.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QThread>

namespace nimbrel::uithread {
namespace {

// Processes UI-thread events until `done` holds: the worker threads here are real, so this
// waits for them, bounded by a generous deadline so a lost wake-up fails instead of hanging.
template <typename Done>
bool processEventsUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents();
    std::this_thread::yield();
  }
  return done();
}

TEST(Mailbox, PostsRunOnTheUiThreadInTheOrderPosted) {
  auto mailbox = std::make_shared<Mailbox>();
  QThread* uiThread = QThread::currentThread();
  // Only the UI thread touches `order` and `offThread`: if a post ran elsewhere, or without the
  // hand-over the queue's lock gives, the checks (and ThreadSanitizer) would see it.
  std::vector<int> order;
  bool offThread = false;
  constexpr int kPosts = 200;
  std::thread worker([&] {
    for (int i = 0; i < kPosts; ++i) {
      mailbox->post([&, i] {
        offThread = offThread || QThread::currentThread() != uiThread;
        order.push_back(i);
      });
    }
  });
  worker.join();
  EXPECT_TRUE(order.empty());  // nothing runs until the UI thread takes it
  ASSERT_TRUE(processEventsUntil([&] { return order.size() == kPosts; }));
  EXPECT_FALSE(offThread);
  for (int i = 0; i < kPosts; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);

  // Posted on the UI thread itself: still queued, not run in place.
  bool ran = false;
  mailbox->post([&] { ran = true; });
  EXPECT_FALSE(ran);
  ASSERT_TRUE(processEventsUntil([&] { return ran; }));
}

TEST(Mailbox, PostsAndWaitedCallsShareOneOrder) {
  auto mailbox = std::make_shared<Mailbox>();
  std::vector<int> order;
  std::atomic<bool> workerDone{false};
  std::thread worker([&] {
    mailbox->post([&] { order.push_back(1); });
    mailbox->runAndWait([&] { order.push_back(2); });
    mailbox->post([&] { order.push_back(3); });
    workerDone = true;
  });
  const bool finished = processEventsUntil([&] { return workerDone.load() && order.size() == 3; });
  worker.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Mailbox, NothingRunsAfterClose) {
  auto mailbox = std::make_shared<Mailbox>();
  int ran = 0;
  mailbox->post([&] { ++ran; });  // queued before the close, not yet run: dropped
  mailbox->close();
  mailbox->post([&] { ++ran; });
  std::thread late([&] { mailbox->runAndWait([&] { ++ran; }); });
  late.join();
  mailbox->runAndWait([&] { ++ran; });  // in place, but closed
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(mailbox->isClosed());

  // A wake-up still on its way when the mailbox itself goes finds nothing to run.
  auto gone = std::make_unique<Mailbox>();
  gone->post([&] { ++ran; });
  gone.reset();
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, 0);
}

TEST(Mailbox, WaitedCallRunsOnTheUiThreadOrInPlace) {
  auto mailbox = std::make_shared<Mailbox>();
  QtCallerThread caller(mailbox);
  QThread* uiThread = QThread::currentThread();
  std::atomic<bool> workerDone{false};
  bool ranOnUiThread = false;
  int value = 0;
  std::thread worker([&] {
    caller.runAndWait([&] {
      ranOnUiThread = QThread::currentThread() == uiThread;
      value = 41;
    });
    // The wait orders the UI thread's write before this read.
    value += 1;
    workerDone = true;
  });
  const bool finished = processEventsUntil([&] { return workerDone.load(); });
  worker.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(ranOnUiThread);
  EXPECT_EQ(value, 42);

  int inPlace = 0;
  caller.runAndWait([&] { ++inPlace; });
  EXPECT_EQ(inPlace, 1);
}

TEST(Mailbox, ExceptionsReachTheWaiterAndDoNotStopTheQueue) {
  auto mailbox = std::make_shared<Mailbox>();
  std::atomic<bool> workerDone{false};
  bool rethrown = false;
  std::thread worker([&] {
    try {
      mailbox->runAndWait([] { throw std::runtime_error("report failed"); });
    } catch (const std::runtime_error& error) {
      rethrown = std::string(error.what()) == "report failed";
    }
    workerDone = true;
  });
  const bool finished = processEventsUntil([&] { return workerDone.load(); });
  worker.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(rethrown);

  // In place, the exception goes straight to the caller.
  EXPECT_THROW(mailbox->runAndWait([] { throw std::logic_error("in place"); }), std::logic_error);

  // A posted closure has no caller: its failure is logged and the work after it still runs.
  bool after = false;
  mailbox->post([] { throw std::runtime_error("posted work failed"); });
  mailbox->post([] { throw 7; });
  mailbox->post([&] { after = true; });
  EXPECT_TRUE(processEventsUntil([&] { return after; }));
}

TEST(Mailbox, AWaitingWorkerIsReleasedByClose) {
  auto mailbox = std::make_shared<Mailbox>();
  std::atomic<bool> started{false};
  std::atomic<bool> workerDone{false};
  int ran = 0;
  std::thread worker([&] {
    started = true;
    mailbox->runAndWait([&] { ++ran; });
    workerDone = true;
  });
  while (!started) std::this_thread::yield();
  // The UI thread has not drained yet: whether the call is queued or about to be, the close must
  // release the worker without running it.
  mailbox->close();
  const bool finished = processEventsUntil([&] { return workerDone.load(); });
  worker.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(ran, 0);
}

TEST(Mailbox, TheApplicationsMailboxIsOneAndOpen) {
  const std::shared_ptr<Mailbox> first = Mailbox::application();
  std::shared_ptr<Mailbox> fromWorker;
  std::thread worker([&] { fromWorker = Mailbox::application(); });
  worker.join();
  EXPECT_EQ(first, fromWorker);
  ASSERT_FALSE(first->isClosed());
  bool ran = false;
  first->post([&] { ran = true; });
  EXPECT_TRUE(processEventsUntil([&] { return ran; }));
}

}  // namespace
}  // namespace nimbrel::uithread

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
