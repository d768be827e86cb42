// One byte budget per process for image decodes. A decode reserves what it will hold at its peak
// (the codec's working memory, the file's bytes, its copies, what the caller keeps of it) before
// it starts; a second decode at the same time waits until the first gives its bytes back, so two
// decodes that each fit never hold twice the budget together. A count that could never fit is
// refused at once, and a wait ends when the caller's stop says so.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace imagedecode {

class DecodeBudget {
 public:
  explicit DecodeBudget(std::uint64_t capacityBytes) : capacity_(capacityBytes) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Bytes held from a budget until it is released or destroyed, on any thread; they stay the
  // reserving thread's (its grant below) until then. Empty when nothing was reserved.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    explicit operator bool() const { return budget_ != nullptr; }
    void release();

   private:
    friend class DecodeBudget;
    Reservation(DecodeBudget* budget, std::uint64_t bytes, std::thread::id owner)
        : budget_(budget), bytes_(bytes), owner_(owner) {}
    DecodeBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
    std::thread::id owner_{};
  };

  enum class Refusal {
    none,
    neverFits,  // more than the whole budget
    stopped,    // stopRequested said so while the reservation waited
  };
  struct Reserved {
    Reservation reservation{};
    Refusal refusal = Refusal::none;
  };

  // Waits until `bytes` fit beside what the other reservations hold. stopRequested is asked while
  // it waits. A thread that holds bytes of this budget, reserved by itself and not yet given back,
  // never waits: a pool thread that takes up another decode from inside its own (OpenCV's loops
  // run on a work-stealing pool) would wait for the bytes it holds itself; it is granted them at
  // once. Bytes of another budget, or bytes it reserved and gave back, grant nothing.
  Reserved reserve(std::uint64_t bytes, const std::function<bool()>& stopRequested = {});

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t held() const;
  // Reservations waiting for bytes (for tests and benchmarks).
  std::size_t waiting() const;

 private:
  void give(std::uint64_t bytes, std::thread::id owner);

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t held_ = 0;
  std::size_t waiting_ = 0;
  // The threads that hold reservations, and how many each.
  std::map<std::thread::id, std::size_t> holders_;
};

// The budget every decode of this process reserves from: kDecodeBudgetBytes (image_header.h).
DecodeBudget& processDecodeBudget();

}  // namespace imagedecode
