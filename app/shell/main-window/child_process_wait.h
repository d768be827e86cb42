// Waiting, with a bound, for the workspace steps' child processes (COLMAP, the trainer) to end
// after their tasks were cancelled, so quitting leaves none running. The wait polls on the model's
// injected timers, so the event loop keeps delivering the steps' cancellation reports meanwhile
// and tests drive it with a fake clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/model/model_services.h"

namespace nimbrel::shell {

struct ChildProcessWaitLimits {
  std::chrono::milliseconds pollInterval{100};
  std::chrono::milliseconds bound{10000};
};

// Calls `done(true)` once `stillRunning` answers false, or `done(false)` when the bound has
// passed first; `done` runs exactly once. When nothing runs at the start, `done(true)` runs at
// once. The wait ends early, without calling `done`, when the returned token goes.
std::shared_ptr<void> waitForChildProcesses(std::function<bool()> stillRunning,
                                            const model::TimerStarter& startTimer,
                                            std::function<void(bool ended)> done,
                                            ChildProcessWaitLimits limits = {});

}  // namespace nimbrel::shell
