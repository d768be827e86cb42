/*
 * Checks that wrapped step callbacks run on the caller's thread and are awaited, that their
 * exceptions come back to the reporting thread, and that copies of a cancel token act as one.
 */
#include "app/tasks/caller_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "app/tasks/cancel_token.h"

namespace nimbrel::tasks {
namespace {

TEST(CallerThread, ReportsRunOnTheCallersThreadInOrderAndAreAwaited) {
  auto caller = std::make_shared<QueueCallerThread>();
  std::vector<std::pair<std::string, double>> seen;
  std::vector<std::thread::id> threads;
  ProgressHandler progress = onCallerThread(
      caller, ProgressHandler([&](const std::string& text, double fraction) {
        seen.emplace_back(text, fraction);
        threads.push_back(std::this_thread::get_id());
      }));
  // A worker reports; every report has been taken when the call returns.
  std::thread worker([&] {
    for (int i = 1; i <= 50; ++i) {
      std::string text = "Extracting frame " + std::to_string(i) + "/50";
      progress(text, i / 50.0);
      text = "overwritten";  // the report owns its copy
      // Reading `seen` here needs no lock: the call above returned through the future of the
      // queued work, so the append happened before this line.
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(i));
    }
  });
  worker.join();
  // Checked again because a failed ASSERT in the worker leaves only its lambda, not the test.
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_EQ(seen.front().first, "Extracting frame 1/50");
  EXPECT_EQ(seen.back(), (std::pair<std::string, double>{"Extracting frame 50/50", 1.0}));
  for (std::thread::id id : threads) EXPECT_EQ(id, caller->threadId());
}

TEST(CallerThread, ProcessIdentifiersAndFailuresTravelBothWays) {
  auto caller = std::make_shared<QueueCallerThread>();
  std::vector<std::optional<std::int64_t>> identifiers;
  ProcessIdentifierHandler publish = onCallerThread(
      caller, ProcessIdentifierHandler(
                  [&](std::optional<std::int64_t> pid) { identifiers.push_back(pid); }));
  publish(4242);
  publish(std::nullopt);
  EXPECT_EQ(identifiers, (std::vector<std::optional<std::int64_t>>{4242, std::nullopt}));

  LogHandler failing = onCallerThread(
      caller, LogHandler([](const std::string&) { throw std::runtime_error("gone"); }));
  // The exception is caught on the queue's thread, kept in the future and rethrown by its get() on
  // this one.
  EXPECT_THROW(failing("text"), std::runtime_error);

  EXPECT_FALSE(onCallerThread(caller, ProgressHandler()));
  int calls = 0;
  onCallerThread(std::make_shared<ImmediateCallerThread>(),
                 LogHandler([&](const std::string&) { ++calls; }))("x");
  EXPECT_EQ(calls, 1);
}

TEST(CancelToken, CopiesShareOneStateAndCancellationIsItsOwnError) {
  CancelToken token;
  CancelToken stepCopy = token;
  EXPECT_NO_THROW(stepCopy.throwIfCancelled());
  // The lambda's copy of the token is const, which is why cancel() has to be a const method.
  // Joining first makes the request visible to the checks below.
  std::thread([token] { token.cancel(); }).join();
  EXPECT_TRUE(stepCopy.isCancelled());
  EXPECT_THROW(stepCopy.throwIfCancelled(), CancellationError);
  EXPECT_FALSE(CancelToken().isCancelled());
}

}  // namespace
}  // namespace nimbrel::tasks
