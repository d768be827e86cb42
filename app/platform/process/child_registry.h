// Every child process of this process that is alive, so that one call stops all of them: the
// app's end uses it as the bound on whatever its workers still wait for. A ChildProcess registers
// itself when it starts and leaves when it is destroyed.
#pragma once

#include <chrono>
#include <memory>

#include "app/platform/process/child_stop.h"

namespace nimbrel::process {

// How long a child is given to end after SIGKILL (it may be stuck in the kernel, in a read of a
// stalled network file) before a stop of all children returns without it.
inline constexpr std::chrono::milliseconds childKillGrace{1000};

void registerChild(const std::shared_ptr<ChildStop>& child);
void unregisterChild(const ChildStop* child);

// Requests the stop of every registered child (SIGTERM to each group), waits until all have
// ended or `deadline` has passed, sends SIGKILL to the groups of those still running and returns
// once they have ended too (or childKillGrace has passed). The children's owners still reap
// them. Safe from any thread.
void stopAllChildProcesses(std::chrono::milliseconds deadline);

}  // namespace nimbrel::process
