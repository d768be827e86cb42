#include "app/platform/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "app/platform/process/exec_signals.h"

extern char** environ;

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

std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text = *entry;
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    auto name = text.substr(0, equals);
    if (!values.count(name)) order.push_back(name);
    values[name] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : overrides) {
    if (!values.count(name)) order.push_back(name);
    values[name] = value;
  }
  std::vector<std::string> result;
  for (const auto& name : order) result.push_back(name + "=" + values[name]);
  return result;
}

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
  std::unique_ptr<ChildProcess> child(new ChildProcess(pid, out.read, err.read));
  out.read = -1;
  err.read = -1;
  return child;
}

ChildProcess::ChildProcess(pid_t pid, int outFd, int errFd)
    : pid_(pid), outFd_(outFd), errFd_(errFd) {}

ChildProcess::~ChildProcess() {
  bool reaped;
  {
    std::lock_guard lock(reapMutex_);
    reaped = reaped_;
  }
  if (!reaped) {
    terminate();
    {
      std::lock_guard lock(reapMutex_);
      reaped_ = true;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(outFd_);
  closeFd(errFd_);
}

ChildProcessExit ChildProcess::waitForExit(const OutputHandler& onOutput) {
  // How often the exit is checked while the pipes stay quiet: a grandchild holding the pipes
  // open must not keep us waiting after the child itself has gone.
  constexpr int exitCheckMilliseconds = 50;
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    if (outFd_ >= 0) fds[count++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[count++] = {errFd_, POLLIN, 0};
    if (count == 0) break;
    const int ready = ::poll(fds, count, exitCheckMilliseconds);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
      const auto stream =
          fds[i].fd == outFd_ ? OutputStream::standardOutput : OutputStream::standardError;
      if (!readAvailable(fd, stream, onOutput)) closeFd(fd);
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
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
  {
    // From here on the identifier may be reused: terminate() must not signal it any more.
    std::lock_guard lock(reapMutex_);
    reaped_ = true;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return {WTERMSIG(status), true};
  return {WEXITSTATUS(status), false};
}

void ChildProcess::terminate() {
  std::lock_guard lock(reapMutex_);
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
}

}  // namespace nimbrel::process
