#include "app/platform/process/child_stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace nimbrel::process {
namespace {

// Where the system gives no pidfd (a kernel before 5.3, a sandbox that refuses the call), how
// often a waiter looks whether the child has ended.
constexpr std::chrono::milliseconds endCheckWithoutPidfd{50};

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Close-on-exec by the system's own rule, so no child started by another thread inherits it.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

int pollTimeoutUntil(std::optional<ChildStop::Clock::time_point> until, bool hasPidfd) {
  int timeout = -1;
  if (until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - ChildStop::Clock::now());
    timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
  }
  if (!hasPidfd) {
    const int check = static_cast<int>(endCheckWithoutPidfd.count());
    timeout = timeout < 0 ? check : std::min(timeout, check);
  }
  return timeout;
}

ChildStop::ChildStop(pid_t pid, std::chrono::milliseconds deadline)
    : pid_(pid), deadline_(deadline), pidfd_(openPidfd(pid)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildStop::~ChildStop() {
  if (pidfd_ >= 0) ::close(pidfd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ChildStop::signalGroup(int signal) {
  ::kill(-pid_, signal);
  // A child that left the group we made for it is still ours to end.
  if (::getpgid(pid_) != pid_) ::kill(pid_, signal);
}

void ChildStop::requestStop() {
  {
    std::lock_guard lock(mutex_);
    if (reaped_ || stopRequestedAt_) return;
    stopRequestedAt_ = Clock::now();
    signalGroup(SIGTERM);
  }
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  }
}

bool ChildStop::stopRequested() {
  std::lock_guard lock(mutex_);
  return stopRequestedAt_.has_value();
}

void ChildStop::kill() {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  killed_ = true;
  signalGroup(SIGKILL);
}

void ChildStop::killIfDue(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (reaped_ || killed_ || !stopRequestedAt_ || now < *stopRequestedAt_ + deadline_) return;
  killed_ = true;
  signalGroup(SIGKILL);
}

std::optional<ChildStop::Clock::time_point> ChildStop::killDueAt() {
  std::lock_guard lock(mutex_);
  if (reaped_ || killed_ || !stopRequestedAt_) return std::nullopt;
  return *stopRequestedAt_ + deadline_;
}

bool ChildStop::hasEnded() {
  std::lock_guard lock(mutex_);
  if (reaped_) return true;
  if (pidfd_ >= 0) {
    pollfd ended{pidfd_, POLLIN, 0};
    return ::poll(&ended, 1, 0) > 0;
  }
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // No such child any more: it was reaped behind our back (or by the kernel, with SIGCHLD
    // ignored), so it has ended; the reap says that its exit is unknown.
    return errno == ECHILD;
  }
  return info.si_pid == pid_;
}

bool ChildStop::waitForEnd(std::optional<Clock::time_point> until) {
  for (;;) {
    if (hasEnded()) return true;
    const auto now = Clock::now();
    killIfDue(now);
    if (until && now >= *until) return false;
    const bool stopping = stopRequested();
    auto next = until;
    if (const auto due = killDueAt(); due && (!next || *due < *next)) next = due;
    pollfd fds[2];
    nfds_t count = 0;
    if (pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
    if (!stopping && wakeFd_ >= 0) fds[count++] = {wakeFd_, POLLIN, 0};
    ::poll(fds, count, pollTimeoutUntil(next, pidfd_ >= 0));
  }
}

ChildStop::Reaped ChildStop::reap() {
  std::lock_guard lock(mutex_);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  const int error = got < 0 ? errno : 0;
  reaped_ = true;
  if (got != pid_) return {std::nullopt, error != 0 ? error : ECHILD};
  return {status, 0};
}

bool ChildStop::isReaped() {
  std::lock_guard lock(mutex_);
  return reaped_;
}

}  // namespace nimbrel::process
