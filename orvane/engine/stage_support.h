// What every stage of a training step shares: how a command is run and its failure named, the
// 1-D launch shape, and the pause after each command that leaves the machine to its user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/compute/context.h"
#include "platform/compute/error.h"
#include "platform/compute/kernel.h"

namespace orvane {

// The driver's description of a failed command: its own text, or the OpenCL error's name.
std::string computeErrorDescription(const compute::ComputeError& error);

// Encodes one command (a series of launches), waits for it, and turns a driver failure into
// std::runtime_error(stageMessage + description), e.g. "OpenCL project command failed: ...".
template <typename Encode>
void runCommand(const compute::Context& context, const char* stageMessage, Encode&& encode) {
  try {
    std::forward<Encode>(encode)();
    context.finish();
  } catch (const compute::ComputeError& error) {
    throw std::runtime_error(std::string(stageMessage) + computeErrorDescription(error));
  }
}

// Work-group size of a 1-D launch: max(the kernel's preferred multiple, 64), capped by its maximum.
std::size_t groupSize1D(const compute::Kernel& kernel);

// A 1-D launch over `items` work-items (rounded up to whole groups; the kernel guards the surplus
// with the true count it gets from its arguments). Nothing is enqueued for 0 items.
void launch1D(const compute::Context& context, const compute::Kernel& kernel, std::size_t items);

// The pause after each completed command of a training step (--metal-yield-ms; 0 does nothing).
void yieldAfterCommand(std::uint32_t milliseconds);

// Tests replace the sleep to see the pauses without waiting for them; nullptr restores it.
using YieldSleeper = void (*)(std::uint32_t milliseconds);
void setYieldSleeperForTesting(YieldSleeper sleeper);

}  // namespace orvane
