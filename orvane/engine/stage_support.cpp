/*
 * Holds the small pieces that the stages share around a kernel launch: naming a driver error,
 * sizing and launching a 1-D range, and pausing afterwards. launch1D takes its group size from
 * groupSize1D, and the pause goes through one process-wide function pointer that tests can swap.
 */
#include "orvane/engine/stage_support.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/compute/launch.h"

namespace orvane {
namespace {

void sleepFor(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

YieldSleeper& sleeper() {
  static YieldSleeper current = &sleepFor;
  return current;
}

}  // namespace

std::string computeErrorDescription(const compute::ComputeError& error) {
  return error.description().empty() ? compute::errorText(error.code()) : error.description();
}

std::size_t groupSize1D(const compute::Kernel& kernel) {
  const std::size_t wanted = std::max<std::size_t>(kernel.preferredGroupMultiple(), 64);
  // The outer max keeps the size at 1 or more even for a reported maximum of 0. A preferred
  // multiple of 32 and a maximum of 48 give 64, then 48.
  return std::max<std::size_t>(std::min(wanted, kernel.maxGroupSize()), 1);
}

void launch1D(const compute::Context& context, const compute::Kernel& kernel, std::size_t items) {
  if (items == 0) return;
  compute::launchItems(context, kernel, items, groupSize1D(kernel));
}

void yieldAfterCommand(std::uint32_t milliseconds) {
  if (milliseconds != 0) sleeper()(milliseconds);
}

void setYieldSleeperForTesting(YieldSleeper replacement) {
  sleeper() = replacement != nullptr ? replacement : &sleepFor;
}

}  // namespace orvane
