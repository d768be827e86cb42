// A child process with its standard output and standard error on pipes, for the runners that start
// outside programs (COLMAP, the trainer). The child runs in a process group of its own, so a
// stop reaches everything it started, and it is sent SIGTERM when the thread that launched it
// ends, so no child outlives the app. A stop is SIGTERM to the group, then SIGKILL to the group
// once the child's stop deadline has passed: a child that ignores SIGTERM, or has closed its own
// output, still ends. Every child is registered for stopAllChildProcesses (child_registry.h).
// Launch and wait on the same thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::process {

class ChildStop;

// How long a child is given after SIGTERM before its group is killed: long enough for a program
// to leave its files whole (COLMAP closes its database, the trainer its outputs), short enough
// that a Cancel or the quit is never held by a child that does not listen.
inline constexpr std::chrono::milliseconds childStopDeadline{3000};

struct ChildProcessSpec {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // after the program name
  // Set on top of this process's own environment (a name given twice: the last value wins).
  std::vector<std::pair<std::string, std::string>> environmentOverrides;
  // From the stop request (terminate()) to SIGKILL.
  std::chrono::milliseconds stopDeadline = childStopDeadline;
  // What the messages about the child call it, as the user knows the program ("COLMAP"); empty:
  // the executable's file name.
  std::string programName = {};
};

// The child could not be started (missing or not executable file, no resources); what() is the
// system's description of the cause.
class ProcessLaunchError : public std::runtime_error {
 public:
  explicit ProcessLaunchError(const std::string& description) : std::runtime_error(description) {}
};

// How the child ended could not be learnt (someone else reaped it, or the kernel did because
// SIGCHLD is ignored): the child ran, but whether it succeeded is unknown, which is never success.
// what() names the program and its process: "How COLMAP (process 1234) ended could not be learnt:
// No child processes".
class ProcessWaitError : public std::runtime_error {
 public:
  explicit ProcessWaitError(const std::string& description) : std::runtime_error(description) {}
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

  // A child that was never waited for is stopped (SIGTERM, at its deadline SIGKILL) and reaped.
  // The wait keeps to the stop policy's bound whatever the child's own deadline: SIGKILL at
  // childStopDeadline at the latest, then childKillGrace for the kill to take; a child that has
  // not ended by then (stuck in the kernel) is left unreaped rather than holding this thread.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::int64_t processIdentifier() const { return pid_; }

  // Reads both pipes, handing every chunk to `onOutput` on this thread in arrival order, until
  // the child has exited and the output it left in the pipes is read; then reaps it. Output that
  // a grandchild keeps writing after the child's exit is not waited for. Once a stop has been
  // requested it also sends the SIGKILL at the deadline, and when the child has ended it kills
  // what is left of its group. A `stopAt` requests the stop (as terminate()) once it has passed.
  // Throws ProcessWaitError when the child's end cannot be learnt. Call once.
  ChildProcessExit waitForExit(const OutputHandler& onOutput,
                               std::optional<std::chrono::steady_clock::time_point> stopAt = std::nullopt);

  // Requests the stop: SIGTERM to the child's process group now, SIGKILL to it once the stop
  // deadline has passed (sent by the thread in waitForExit, or by the destructor). Safe from any
  // thread, any number of times (only the first counts); does nothing once the child has been
  // reaped (its identifier may then name another process).
  void terminate();

 private:
  ChildProcess(pid_t pid, std::shared_ptr<ChildStop> stop, int outFd, int errFd, std::string programName);

  pid_t pid_;
  std::string programName_;
  std::shared_ptr<ChildStop> stop_;  // shared with the registry of live children
  int outFd_;
  int errFd_;
};

}  // namespace nimbrel::process
