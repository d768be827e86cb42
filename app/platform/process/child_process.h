// A child process with its standard output and standard error on pipes, for the runners that start
// outside programs (COLMAP, the trainer). The child runs in a process group of its own, so a
// termination request reaches everything it started, and it is sent SIGTERM when the thread that
// launched it ends, so no child outlives the app. Launch and wait on the same thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::process {

struct ChildProcessSpec {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // after the program name
  // Set on top of this process's own environment (a name given twice: the last value wins).
  std::vector<std::pair<std::string, std::string>> environmentOverrides;
};

// The child could not be started (missing or not executable file, no resources); what() is the
// system's description of the cause.
class ProcessLaunchError : public std::runtime_error {
 public:
  explicit ProcessLaunchError(const std::string& description) : std::runtime_error(description) {}
};

enum class OutputStream { standardOutput, standardError };

struct ChildProcessExit {
  // The exit code, or the signal number when a signal ended the child.
  int terminationStatus = 0;
  bool endedBySignal = false;
};

class ChildProcess {
 public:
  using OutputHandler = std::function<void(OutputStream stream, std::string_view chunk)>;

  // Starts the child; its standard input reads from /dev/null. Throws ProcessLaunchError, also
  // when the executable cannot be run (the failure of exec is reported back to this process).
  // A non-empty `workingDirectory` is the child's own: only the child changes directory, so the
  // other threads of this process keep resolving relative paths as before.
  static std::unique_ptr<ChildProcess> launch(const ChildProcessSpec& spec,
                                              const std::filesystem::path& workingDirectory = {});

  // A child that was never waited for is ended (its group is sent SIGTERM) and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::int64_t processIdentifier() const { return pid_; }

  // Reads both pipes, handing every chunk to `onOutput` on this thread in arrival order, until
  // the child has exited and the output it left in the pipes is read; then reaps it. Output that
  // a grandchild keeps writing after the child's exit is not waited for. Call once.
  ChildProcessExit waitForExit(const OutputHandler& onOutput);

  // Sends SIGTERM to the child's process group. Safe from any thread, any number of times; does
  // nothing once the child has been reaped (its identifier may then name another process).
  void terminate();

 private:
  ChildProcess(pid_t pid, int outFd, int errFd);

  pid_t pid_;
  int outFd_;
  int errFd_;
  std::mutex reapMutex_;  // guards reaped_ against terminate()
  bool reaped_ = false;
};

}  // namespace nimbrel::process
