#include "platform/image-decode/decode_budget.h"

#include <chrono>
#include <utility>

#include "platform/image-decode/image_header.h"

namespace imagedecode {
namespace {

// Reservations the calling thread holds, of any budget.
thread_local std::size_t reservationsOfThisThread = 0;

// How often a waiting reservation asks its stop; the wait ends at once when bytes are freed.
constexpr std::chrono::milliseconds kStopPoll{20};

}  // namespace

DecodeBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DecodeBudget::Reservation& DecodeBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void DecodeBudget::Reservation::release() {
  if (!budget_) return;
  std::exchange(budget_, nullptr)->give(std::exchange(bytes_, 0));
}

DecodeBudget::Reserved DecodeBudget::reserve(std::uint64_t bytes, const std::function<bool()>& stopRequested) {
  if (bytes > capacity_) return {.refusal = Refusal::neverFits};
  std::unique_lock lock(mutex_);
  if (reservationsOfThisThread == 0) {
    ++waiting_;
    while (bytes > capacity_ - std::min(held_, capacity_)) {
      if (stopRequested) {
        if (stopRequested()) {
          --waiting_;
          return {.refusal = Refusal::stopped};
        }
        freed_.wait_for(lock, kStopPoll);
      } else {
        freed_.wait(lock);
      }
    }
    --waiting_;
  }
  held_ += bytes;
  ++reservationsOfThisThread;
  return {.reservation = Reservation(this, bytes)};
}

void DecodeBudget::give(std::uint64_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  if (reservationsOfThisThread > 0) --reservationsOfThisThread;
  freed_.notify_all();
}

std::uint64_t DecodeBudget::held() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

std::size_t DecodeBudget::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

DecodeBudget& processDecodeBudget() {
  static DecodeBudget budget(kDecodeBudgetBytes);
  return budget;
}

}  // namespace imagedecode
