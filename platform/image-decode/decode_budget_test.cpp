#include "platform/image-decode/decode_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace imagedecode {
namespace {

// Waits until `budget` has a reservation waiting; fails only a hung test.
void untilOneWaits(const DecodeBudget& budget) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (budget.waiting() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "no reservation ever waited";
    std::this_thread::yield();
  }
}

// What can never fit is refused at once; what fits is held until its reservation ends, moved or
// not.
TEST(DecodeBudget, HoldsWhatFitsAndRefusesWhatNeverCan) {
  DecodeBudget budget(100);
  EXPECT_EQ(budget.reserve(101).refusal, DecodeBudget::Refusal::neverFits);
  EXPECT_EQ(budget.held(), 0u);
  {
    DecodeBudget::Reserved first = budget.reserve(100);
    ASSERT_EQ(first.refusal, DecodeBudget::Refusal::none);
    EXPECT_EQ(budget.held(), 100u);
    DecodeBudget::Reservation moved = std::move(first.reservation);
    EXPECT_FALSE(first.reservation);
    EXPECT_EQ(moved.bytes(), 100u);
    EXPECT_EQ(budget.held(), 100u);
  }
  EXPECT_EQ(budget.held(), 0u);
}

// Two decodes at the same time share the one budget: the second waits while the first holds the
// bytes it needs and goes on when they are given back.
TEST(DecodeBudget, ASecondDecodeWaitsForTheBytesOfTheFirst) {
  DecodeBudget budget(100);
  DecodeBudget::Reserved first = budget.reserve(60);
  ASSERT_EQ(first.refusal, DecodeBudget::Refusal::none);
  std::atomic<bool> secondHeld{false};
  std::uint64_t heldBySecond = 0;
  std::thread second([&] {
    DecodeBudget::Reserved reserved = budget.reserve(60);
    heldBySecond = budget.held();
    secondHeld = reserved.refusal == DecodeBudget::Refusal::none;
  });
  untilOneWaits(budget);
  EXPECT_FALSE(secondHeld);
  first.reservation.release();
  second.join();
  EXPECT_TRUE(secondHeld);
  EXPECT_EQ(heldBySecond, 60u);
  EXPECT_EQ(budget.held(), 0u);
}

// A waiting decode ends when its stop says so, holding nothing.
TEST(DecodeBudget, AWaitEndsWhenStopped) {
  DecodeBudget budget(100);
  DecodeBudget::Reserved first = budget.reserve(60);
  std::atomic<bool> stop{false};
  DecodeBudget::Refusal refusal = DecodeBudget::Refusal::none;
  std::thread second([&] { refusal = budget.reserve(60, [&] { return stop.load(); }).refusal; });
  untilOneWaits(budget);
  stop = true;
  second.join();
  EXPECT_EQ(refusal, DecodeBudget::Refusal::stopped);
  EXPECT_EQ(budget.held(), 60u);
  EXPECT_EQ(budget.waiting(), 0u);
}

// A thread that holds bytes and takes up another decode (a pool thread inside its own decode)
// would wait for itself: it is granted the bytes at once.
TEST(DecodeBudget, AThreadThatHoldsBytesNeverWaitsForItself) {
  DecodeBudget budget(100);
  DecodeBudget::Reserved outer = budget.reserve(60);
  DecodeBudget::Reserved inner = budget.reserve(60);
  EXPECT_EQ(inner.refusal, DecodeBudget::Refusal::none);
  EXPECT_EQ(budget.held(), 120u);
  inner.reservation.release();
  outer.reservation.release();
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace imagedecode
