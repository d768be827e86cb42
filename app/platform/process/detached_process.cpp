#include "app/platform/process/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "app/platform/process/child_environment.h"
#include "app/platform/process/exec_signals.h"

namespace nimbrel::process {
namespace {

std::string systemDescription(int error) { return std::strerror(error); }

// What the two forked processes tell the caller through the report pipe: the program's identifier
// once the middle process has forked it, or the error that stopped a fork or the exec.
struct Report {
  int error = 0;
  pid_t pid = 0;
};

void send(int fd, Report report) {
  [[maybe_unused]] auto written = ::write(fd, &report, sizeof report);
}

void closeAllBut(int keep) {
  // Descriptors the app opened without close-on-exec would otherwise stay open in a program that
  // may run for hours after the app has gone.
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
  ::close_range(static_cast<unsigned>(keep < 3 ? 3 : keep + 1), UINT_MAX, 0);
}

// Only async-signal-safe calls between fork and exec: the caller may have other threads.
[[noreturn]] void runProgram(const char* path, char* const* argv, char* const* envp, int nullFd,
                             int reportFd) {
  restoreDefaultSignalsBeforeExec();
  if (::dup2(nullFd, STDIN_FILENO) < 0) {
    send(reportFd, {errno, 0});
    ::_exit(127);
  }
  closeAllBut(reportFd);
  ::execve(path, argv, envp);
  send(reportFd, {errno, 0});
  ::_exit(127);
}

}  // namespace

pid_t launchDetached(const std::filesystem::path& executable,
                     const std::vector<std::string>& arguments,
                     const std::vector<std::pair<std::string, std::string>>& environmentOverrides) {
  const std::string path = executable.string();
  std::vector<std::string> argumentTexts{path};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argumentTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  auto environmentTexts = environmentWith(environmentOverrides);
  std::vector<char*> envp;
  for (auto& text : environmentTexts) envp.push_back(text.data());
  envp.push_back(nullptr);

  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) throw ProcessLaunchError(systemDescription(errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(nullFd);
    throw ProcessLaunchError(systemDescription(error));
  }

  const pid_t middle = ::fork();
  if (middle == 0) {
    // A session of its own: out of the app's process group and terminal before the program starts.
    ::setsid();
    const pid_t program = ::fork();
    if (program == 0) runProgram(path.c_str(), argv.data(), envp.data(), nullFd, report[1]);
    send(report[1], program < 0 ? Report{errno, 0} : Report{0, program});
    // Ending here hands the program to the system, which reaps it whenever it ends.
    ::_exit(0);
  }
  const int forkError = errno;
  ::close(report[1]);
  ::close(nullFd);
  if (middle < 0) {
    ::close(report[0]);
    throw ProcessLaunchError(systemDescription(forkError));
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }

  // The pipe reaches its end once the program has exec'd (close-on-exec) or given up.
  Report started;
  Report failed;
  Report got;
  for (;;) {
    const ssize_t count = ::read(report[0], &got, sizeof got);
    if (count < 0 && errno == EINTR) continue;
    if (count != static_cast<ssize_t>(sizeof got)) break;
    (got.error != 0 ? failed : started) = got;
  }
  ::close(report[0]);
  if (failed.error != 0) throw ProcessLaunchError(systemDescription(failed.error));
  if (started.pid <= 0) throw ProcessLaunchError("the program was not started");
  return started.pid;
}

}  // namespace nimbrel::process
