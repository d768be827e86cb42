// Test helpers: a reader of an image run while another holds the whole decode budget, looked at
// while it waits for its bytes (what it read or made before asking for them), then let go; and the
// bytes a thread has read from files, as the kernel counts them.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <functional>
#include <future>

#include "platform/image-decode/decode_budget.h"

namespace imagedecode::testing {

// The bytes thread `thread` of this process (its kernel id, gettid()) has read from files so far,
// as the kernel counts them from the thread's start: a hole in a sparse file counts as it is read,
// so a whole-file read shows here whatever is kept of it.
inline std::uint64_t bytesReadByThread(pid_t thread) {
  const std::string file = "/proc/self/task/" + std::to_string(thread) + "/io";
  std::ifstream io(file);
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  throw std::runtime_error("no read count in " + file);
}

inline std::uint64_t bytesReadByThisThread() { return bytesReadByThread(::gettid()); }

// What `work` returns, run on a thread of its own while the whole of `budget` is held here.
// `whileWaiting` is told the kernel id (gettid()) of work's thread once work waits for bytes of the
// budget, before the budget is given back and work goes on. A work that ends without waiting, or
// has not waited within minutes (the bound of a hung test), fails the test.
template <typename Result>
Result runWhileBudgetIsHeld(DecodeBudget& budget, const std::function<Result()>& work,
                            const std::function<void(pid_t)>& whileWaiting) {
  DecodeBudget::Reserved held = budget.reserve(budget.capacity());
  EXPECT_EQ(held.refusal, DecodeBudget::Refusal::none) << "other work holds bytes of the budget";
  std::promise<pid_t> started;
  std::future<pid_t> thread = started.get_future();
  std::future<Result> done = std::async(std::launch::async, [&started, &work] {
    started.set_value(::gettid());
    return work();
  });
  const pid_t id = thread.get();
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (budget.waiting() == 0 && done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < bound) {
  }
  if (budget.waiting() > 0) {
    whileWaiting(id);
  } else {
    ADD_FAILURE() << "the work did not wait for the budget";
  }
  held.reservation.release();
  return done.get();
}

}  // namespace imagedecode::testing
