/*
 * Polls a predicate on a repeating timer until it answers false or the bound is reached, then
 * reports which came first. The timer callback holds the state weakly, so the returned token
 * decides how long the wait lives.
 */
#include "app/shell/main-window/child_process_wait.h"

namespace nimbrel::shell {

std::shared_ptr<void> waitForChildProcesses(std::function<bool()> stillRunning,
                                            const model::TimerStarter& startTimer,
                                            std::function<void(bool ended)> done,
                                            ChildProcessWaitLimits limits) {
  if (!stillRunning()) {
    done(true);
    return {};
  }
  struct State {
    std::function<bool()> stillRunning;
    std::function<void(bool)> done;
    std::chrono::milliseconds waited{0};
    std::shared_ptr<void> timer;
    bool finished = false;
  };
  auto state = std::make_shared<State>();
  state->stillRunning = std::move(stillRunning);
  state->done = std::move(done);
  std::weak_ptr<State> weak = state;
  const auto interval = std::max(limits.pollInterval, std::chrono::milliseconds(1));
  state->timer = startTimer(interval, true, [weak, interval, limits] {
    auto state = weak.lock();
    if (!state || state->finished) return;
    // Time is counted in ticks: at 100 ms with a bound of 10000 ms, the 100th tick gives up.
    state->waited += interval;
    const bool ended = !state->stillRunning();
    if (!ended && state->waited < limits.bound) return;
    state->finished = true;
    // Dropping the timer may destroy this callback, so what follows uses locals.
    auto done = std::move(state->done);
    state->timer.reset();
    done(ended);
  });
  return state;
}

}  // namespace nimbrel::shell
