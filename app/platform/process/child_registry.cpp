#include "app/platform/process/child_registry.h"

#include <poll.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace nimbrel::process {
namespace {

using Children = std::vector<std::shared_ptr<ChildStop>>;

struct Registry {
  std::mutex mutex;
  Children children;
};

Registry& registry() {
  // Never destroyed: a child may be unregistered by a thread that ends after static destruction
  // has begun.
  static auto* instance = new Registry;
  return *instance;
}

// Drops the children that have ended from `children`; returns once none is left or `until` has
// passed.
void waitForEnds(Children& children, ChildStop::Clock::time_point until) {
  for (;;) {
    std::erase_if(children, [](const auto& child) { return child->hasEnded(); });
    if (children.empty() || ChildStop::Clock::now() >= until) return;
    std::vector<pollfd> fds;
    bool everyHasPidfd = true;
    for (const auto& child : children) {
      if (child->endDescriptor() >= 0) fds.push_back({child->endDescriptor(), POLLIN, 0});
      else everyHasPidfd = false;
    }
    ::poll(fds.data(), fds.size(), pollTimeoutUntil(until, everyHasPidfd));
  }
}

}  // namespace

void registerChild(const std::shared_ptr<ChildStop>& child) {
  std::lock_guard lock(registry().mutex);
  registry().children.push_back(child);
}

void unregisterChild(const ChildStop* child) {
  std::lock_guard lock(registry().mutex);
  std::erase_if(registry().children, [child](const auto& entry) { return entry.get() == child; });
}

void stopAllChildProcesses(std::chrono::milliseconds deadline) {
  Children children;
  {
    std::lock_guard lock(registry().mutex);
    children = registry().children;
  }
  const auto start = ChildStop::Clock::now();
  for (const auto& child : children) child->requestStop();
  waitForEnds(children, start + deadline);
  for (const auto& child : children) child->kill();
  waitForEnds(children, ChildStop::Clock::now() + childKillGrace);
}

}  // namespace nimbrel::process
