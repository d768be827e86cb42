#include "app/platform/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/platform/process/child_environment.h"
#include "app/platform/process/child_registry.h"
#include "app/platform/process/child_stop.h"
#include "app/platform/process/exec_signals.h"

namespace nimbrel::process {
namespace {

std::string systemDescription(int error) { return std::strerror(error); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Pipe ends that close themselves unless released; every end is close-on-exec, so the child
// keeps only the descriptors it dup2()s into place.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessLaunchError(systemDescription(errno));
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeFd(read);
    closeFd(write);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// Only async-signal-safe calls between fork and exec: the parent may have other threads.
[[noreturn]] void runChild(const char* path, char* const* argv, char* const* envp,
                           const char* workingDirectory, int nullFd, int outFd, int errFd,
                           int reportFd, pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have died before prctl took effect; then nobody would end this child.
  if (::getppid() != parent) ::_exit(127);
  restoreDefaultSignalsBeforeExec();
  if (::dup2(nullFd, STDIN_FILENO) < 0 || ::dup2(outFd, STDOUT_FILENO) < 0 ||
      ::dup2(errFd, STDERR_FILENO) < 0) {
    const int error = errno;
    [[maybe_unused]] auto written = ::write(reportFd, &error, sizeof error);
    ::_exit(127);
  }
  if (workingDirectory != nullptr && ::chdir(workingDirectory) != 0) {
    const int error = errno;
    [[maybe_unused]] auto written = ::write(reportFd, &error, sizeof error);
    ::_exit(127);
  }
  ::execve(path, argv, envp);
  const int error = errno;
  [[maybe_unused]] auto written = ::write(reportFd, &error, sizeof error);
  ::_exit(127);
}

// Reads what the descriptor holds now; false at end of file or on a read error.
bool readAvailable(int fd, OutputStream stream, const ChildProcess::OutputHandler& onOutput) {
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      if (onOutput) onOutput(stream, std::string_view(buffer, static_cast<std::size_t>(count)));
      continue;
    }
    if (count == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::launch(const ChildProcessSpec& spec,
                                                   const std::filesystem::path& workingDirectory) {
  const std::string directory = workingDirectory.string();
  const std::string path = spec.executable.string();
  std::vector<std::string> argumentTexts{path};
  argumentTexts.insert(argumentTexts.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  for (auto& text : argumentTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  auto environmentTexts = environmentWith(spec.environmentOverrides);
  std::vector<char*> envp;
  for (auto& text : environmentTexts) envp.push_back(text.data());
  envp.push_back(nullptr);

  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) throw ProcessLaunchError(systemDescription(errno));
  struct NullGuard {
    int fd;
    ~NullGuard() { ::close(fd); }
  } nullGuard{nullFd};
  Pipe out;
  Pipe err;
  Pipe report;

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw ProcessLaunchError(systemDescription(errno));
  if (pid == 0) {
    runChild(path.c_str(), argv.data(), envp.data(),
             directory.empty() ? nullptr : directory.c_str(), nullFd, out.write, err.write,
             report.write, parent);
  }
  // Both sides set the group, so it exists before anyone can signal it.
  ::setpgid(pid, pid);
  closeFd(out.write);
  closeFd(err.write);
  closeFd(report.write);

  int childError = 0;
  ssize_t got;
  do {
    got = ::read(report.read, &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childError)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw ProcessLaunchError(systemDescription(childError));
  }
  ::fcntl(out.read, F_SETFL, ::fcntl(out.read, F_GETFL) | O_NONBLOCK);
  ::fcntl(err.read, F_SETFL, ::fcntl(err.read, F_GETFL) | O_NONBLOCK);
  auto stop = std::make_shared<ChildStop>(pid, spec.stopDeadline);
  registerChild(stop);
  std::unique_ptr<ChildProcess> child(
      new ChildProcess(pid, std::move(stop), out.read, err.read,
                       spec.programName.empty() ? spec.executable.filename().string() : spec.programName));
  out.read = -1;
  err.read = -1;
  return child;
}

ChildProcess::ChildProcess(pid_t pid, std::shared_ptr<ChildStop> stop, int outFd, int errFd,
                           std::string programName)
    : pid_(pid), programName_(std::move(programName)), stop_(std::move(stop)), outFd_(outFd), errFd_(errFd) {}

ChildProcess::~ChildProcess() {
  // Closed first: a child blocked writing into a full pipe gets EPIPE rather than staying blocked.
  closeFd(outFd_);
  closeFd(errFd_);
  if (!stop_->isReaped()) {
    stop_->requestStop();
    if (!stop_->waitForEnd(ChildStop::Clock::now() + childStopDeadline)) stop_->kill();
    if (stop_->waitForEnd(ChildStop::Clock::now() + childKillGrace)) stop_->reap();
  }
  unregisterChild(stop_.get());
}

ChildProcessExit ChildProcess::waitForExit(const OutputHandler& onOutput,
                                           std::optional<std::chrono::steady_clock::time_point> stopAt) {
  // The pipes say nothing about the child's end: a grandchild may hold them open after it, and
  // the child may close them long before it. Only the child's own end (its pidfd) ends the wait.
  for (;;) {
    pollfd fds[4];
    nfds_t count = 0;
    if (outFd_ >= 0) fds[count++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[count++] = {errFd_, POLLIN, 0};
    const nfds_t pipes = count;
    if (stop_->endDescriptor() >= 0) fds[count++] = {stop_->endDescriptor(), POLLIN, 0};
    // Until a stop is requested, its request is what may change the wait; after it, the kill.
    if (!stop_->stopRequested() && stop_->wakeDescriptor() >= 0) {
      fds[count++] = {stop_->wakeDescriptor(), POLLIN, 0};
    }
    std::optional<ChildStop::Clock::time_point> wakeAt = stop_->killDueAt();
    if (stopAt && !stop_->stopRequested() && (!wakeAt || *stopAt < *wakeAt)) wakeAt = stopAt;
    const int ready = ::poll(fds, count, pollTimeoutUntil(wakeAt, stop_->endDescriptor() >= 0));
    for (nfds_t i = 0; ready > 0 && i < pipes; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
      const auto stream =
          fds[i].fd == outFd_ ? OutputStream::standardOutput : OutputStream::standardError;
      if (!readAvailable(fd, stream, onOutput)) closeFd(fd);
    }
    const auto now = ChildStop::Clock::now();
    if (stopAt && now >= *stopAt) stop_->requestStop();
    stop_->killIfDue(now);
    if (stop_->hasEnded()) {
      // Exited: what it wrote is in the pipes now; take it and stop.
      if (outFd_ >= 0 && !readAvailable(outFd_, OutputStream::standardOutput, onOutput)) {
        closeFd(outFd_);
      }
      if (errFd_ >= 0 && !readAvailable(errFd_, OutputStream::standardError, onOutput)) {
        closeFd(errFd_);
      }
      break;
    }
  }
  closeFd(outFd_);
  closeFd(errFd_);
  // What is left of a stopped child's group once the child itself has gone was asked to end too
  // and has no one left to wait for it.
  if (stop_->stopRequested()) stop_->kill();
  const ChildStop::Reaped reaped = stop_->reap();
  if (!reaped.waitStatus) {
    throw ProcessWaitError("How " + programName_ + " (process " + std::to_string(pid_) +
                           ") ended could not be learnt: " + systemDescription(reaped.error));
  }
  const int status = *reaped.waitStatus;
  if (WIFSIGNALED(status)) return {WTERMSIG(status), true};
  if (WIFEXITED(status)) return {WEXITSTATUS(status), false};
  throw ProcessWaitError(programName_ + " (process " + std::to_string(pid_) + ") reported no end (wait status " +
                         std::to_string(status) + ")");
}

void ChildProcess::terminate() { stop_->requestStop(); }

}  // namespace nimbrel::process
