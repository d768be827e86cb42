// The stop of one child process, shared by the ChildProcess that owns the child and by the
// registry that can stop every child at once. A stop is SIGTERM to the child's process group, a
// deadline, then SIGKILL to the group: a child that ignores the polite request, or never gets to
// it, still ends within the deadline. The child's end is seen through a pidfd, which becomes
// readable once the child has exited (before it is reaped), so whether it ended never has to be
// guessed from its pipes. Signals are sent only while the child is unreaped: until then its
// identifier and group cannot name another process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>

namespace nimbrel::process {

class ChildStop {
 public:
  using Clock = std::chrono::steady_clock;

  // `pid` is a child of this process, the leader of its own process group, not yet reaped.
  ChildStop(pid_t pid, std::chrono::milliseconds deadline);
  ~ChildStop();
  ChildStop(const ChildStop&) = delete;
  ChildStop& operator=(const ChildStop&) = delete;

  pid_t pid() const { return pid_; }

  // The first request sends SIGTERM to the group and starts the deadline; later ones do nothing
  // more. Wakes the thread waiting in waitForEnd or polling wakeDescriptor. Any thread.
  void requestStop();
  bool stopRequested();
  // SIGKILL to the group now (unless the child has been reaped). Any thread.
  void kill();
  // SIGKILL to the group when a requested stop's deadline has passed.
  void killIfDue(Clock::time_point now);
  // When the next thing is due for a waiter: the kill of a requested stop not yet killed.
  std::optional<Clock::time_point> killDueAt();

  // Whether the child has exited (it may not be reaped yet). Any thread.
  bool hasEnded();
  // Readable once the child has exited; -1 where the system has no pidfd (then hasEnded() must
  // be asked now and then).
  int endDescriptor() const { return pidfd_; }
  // Readable from the first stop request on (it stays so): a waiter polls it only while no
  // stop has been requested, and once one has it waits for the kill's time instead.
  int wakeDescriptor() const { return wakeFd_; }

  // Waits until the child has exited or `until` has passed, killing the group on the way when a
  // requested stop's deadline passes; true when the child has exited.
  bool waitForEnd(std::optional<Clock::time_point> until);

  // The child's wait status, or the system's error when it could not be learnt (ECHILD: someone
  // else reaped the child, or the kernel did because SIGCHLD is ignored).
  struct Reaped {
    std::optional<int> waitStatus;
    int error = 0;
  };
  // Reaps the child, which must have exited (this blocks until it has), and from then on sends no
  // signal, also when the reap failed (the identifier may name another process by then). Call
  // once.
  Reaped reap();
  bool isReaped();

 private:
  void signalGroup(int signal);  // with mutex_ held

  const pid_t pid_;
  const std::chrono::milliseconds deadline_;
  int pidfd_ = -1;
  int wakeFd_ = -1;
  std::mutex mutex_;
  bool reaped_ = false;
  std::optional<Clock::time_point> stopRequestedAt_;
  bool killed_ = false;
};

// A poll timeout in milliseconds that wakes a waiter at `until` (none: no wake), and without a
// pidfd often enough to look whether the child has ended.
int pollTimeoutUntil(std::optional<ChildStop::Clock::time_point> until, bool hasPidfd);

}  // namespace nimbrel::process
