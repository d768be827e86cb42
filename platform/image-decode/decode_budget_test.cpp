#include "platform/image-decode/decode_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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


// A reservation made on a thread of its own and handed over, the thread staying alive (so its id
// is not taken by another) until the test lets it end, then asking `afterwards` once more.
class ReservingThread {
 public:
  ReservingThread(DecodeBudget& budget, std::uint64_t bytes, std::function<void()> afterwards = {})
      : thread_([this, &budget, bytes, afterwards = std::move(afterwards)] {
          handed_.set_value(std::move(budget.reserve(bytes).reservation));
          ended_.get_future().wait();
          if (afterwards) afterwards();
        }) {}
  ~ReservingThread() { end(); }

  DecodeBudget::Reservation take() { return handed_.get_future().get(); }
  void end() {
    if (!thread_.joinable()) return;
    ended_.set_value();
    thread_.join();
  }

 private:
  std::promise<DecodeBudget::Reservation> handed_;
  std::promise<void> ended_;
  std::thread thread_;
};

// A stop that says yes when first asked: a reservation that would wait is refused as stopped at
// once, one granted without a wait never asks it.
bool stopAtOnce() { return true; }

// The grant belongs to the thread that reserved, for as long as its bytes are held, and to nothing
// else: bytes given back on another thread end that thread's grant, not the releasing thread's; the
// bytes of another budget grant nothing.
TEST(DecodeBudget, TheGrantIsTheReservingThreadsWhileItsBytesAreHeld) {
  {
    // Reserved on a thread, given back on this one: the reserving thread then waits like any
    // other for the bytes this thread holds.
    DecodeBudget budget(100);
    DecodeBudget::Refusal refusal = DecodeBudget::Refusal::none;
    ReservingThread reserving(budget, 60, [&] { refusal = budget.reserve(60, stopAtOnce).refusal; });
    reserving.take().release();
    DecodeBudget::Reserved mine = budget.reserve(60);
    ASSERT_EQ(mine.refusal, DecodeBudget::Refusal::none);
    reserving.end();
    EXPECT_EQ(refusal, DecodeBudget::Refusal::stopped);
    EXPECT_EQ(budget.held(), 60u);
  }
  {
    // Giving back another thread's bytes leaves this thread's own grant whole: a decode taken up
    // inside its own still never waits for itself.
    DecodeBudget budget(100);
    DecodeBudget::Reserved outer = budget.reserve(60);
    ReservingThread reserving(budget, 30);
    reserving.take().release();
    DecodeBudget::Reserved inner = budget.reserve(60, stopAtOnce);
    EXPECT_EQ(inner.refusal, DecodeBudget::Refusal::none);
    EXPECT_EQ(budget.held(), 120u);
  }
  {
    // Holding bytes of one budget is no grant in another.
    DecodeBudget first(100), second(100);
    ReservingThread reserving(second, 60);
    DecodeBudget::Reservation ofSecond = reserving.take();
    DecodeBudget::Reserved ofFirst = first.reserve(10);
    ASSERT_EQ(ofFirst.refusal, DecodeBudget::Refusal::none);
    EXPECT_EQ(second.reserve(60, stopAtOnce).refusal, DecodeBudget::Refusal::stopped);
    EXPECT_EQ(second.held(), 60u);
  }
}

}  // namespace
}  // namespace imagedecode
