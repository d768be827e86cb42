// The trainer as a process: what a parent sees on its streams and as the exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvane/cli/options.h"

namespace {
namespace fs = std::filesystem;

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the built program to its end and collects both streams. They go to files, so the child
// cannot block on a full pipe while this side only waits.
ProcessResult runOrvane(const std::vector<std::string>& args) {
  // mkdtemp writes the chosen name over the X characters in place, so the pattern has to be a
  // mutable string.
  std::string pattern = (fs::temp_directory_path() / "orvane-main-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  const fs::path outPath = dir / "out", errPath = dir / "err";
  const std::string exe = std::string(NIMBREL_BIN_DIR) + "/orvane";
  const pid_t pid = fork();
  if (pid == 0) {
    freopen(outPath.c_str(), "w", stdout);
    freopen(errPath.c_str(), "w", stderr);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails; _exit keeps the forked copy from running the test program's
    // exit handlers.
    _exit(127);
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  // A child ended by a signal has no exit code and is reported as -1.
  ProcessResult run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(outPath), slurp(errPath)};
  fs::remove_all(dir);
  return run;
}

TEST(OrvaneProcess, HelpPrintsOnlyUsage) {
  const ProcessResult run = runOrvane({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, orvane::usage());
  EXPECT_EQ(run.err, "");
}

TEST(OrvaneProcess, NoArgumentsCarryUsageInsideTheError) {
  const ProcessResult run = runOrvane({});
  // An exception that reaches main becomes an error line on standard error and status 1, so
  // standard output stays empty.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: Missing dataset path.\n\n" + orvane::usage() + "\n");
}

TEST(OrvaneProcess, ParseErrorIsOneLine) {
  const ProcessResult run = runOrvane({"/data/garden", "--nope"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: Unknown option: --nope\n");
}

}  // namespace
