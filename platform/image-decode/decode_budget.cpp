#include "platform/image-decode/decode_budget.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/image-decode/image_header.h"

namespace imagedecode {
namespace {

// How often a waiting reservation asks its stop; the wait ends at once when bytes are freed.
constexpr std::chrono::milliseconds kStopPoll{20};

}  // namespace

DecodeBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      owner_(std::exchange(other.owner_, {})) {}

DecodeBudget::Reservation& DecodeBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    owner_ = std::exchange(other.owner_, {});
  }
  return *this;
}

void DecodeBudget::Reservation::release() {
  if (!budget_) return;
  std::exchange(budget_, nullptr)->give(std::exchange(bytes_, 0), owner_);
}

DecodeBudget::Reserved DecodeBudget::reserve(std::uint64_t bytes, const std::function<bool()>& stopRequested) {
  if (bytes > capacity_) return {.refusal = Refusal::neverFits};
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  // Counted under the lock, per budget and per reserving thread: a reservation given back on
  // another thread leaves the thread that made it, and only it, without its grant.
  if (!holders_.contains(self)) {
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
  ++holders_[self];
  return {.reservation = Reservation(this, bytes, self)};
}

void DecodeBudget::give(std::uint64_t bytes, std::thread::id owner) {
  {
    const std::lock_guard lock(mutex_);
    held_ -= bytes;
    const auto holder = holders_.find(owner);
    if (holder != holders_.end() && --holder->second == 0) holders_.erase(holder);
  }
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
