// Helpers for the base tests: a fresh temporary folder per test, small file helpers, an
// environment variable set for one scope, a call run in a child process or under a guard for an
// open that waits, and the bytes a thread has read.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace nimbrel::base::testing {

// How long a test waits for a window to reach the screen or become active before it fails: a bound
// that stops a hung test only. Qt's own default (5 s) is less than a busy machine can take.
inline constexpr int kWindowWaitMs = 60'000;

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "base-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TemporaryFolder() {
    std::error_code error;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, error);
    std::filesystem::remove_all(path_, error);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points HOME and the XDG folders into `root` and fixes the C.UTF-8 locale, so a test program
// neither reads nor writes the real user's settings, caches or folders. Call before Qt starts.
inline void isolateUserFolders(const std::filesystem::path& root) {
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
  std::filesystem::create_directories(root / "runtime");
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  std::setlocale(LC_ALL, "C.UTF-8");
}

inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string readText(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// The program's cache folder (XDG_CACHE_HOME, which the test program's main points into a
// temporary folder with isolateUserFolders), emptied on entry and on exit, so a test starts without
// what earlier tests cached. A test cannot point XDG_CACHE_HOME elsewhere itself: a change of the
// environment while other threads run may move it under them.
class FreshCacheFolder {
 public:
  FreshCacheFolder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const std::filesystem::path temporary = std::filesystem::temp_directory_path();
    if (!cache || std::filesystem::path(cache).string().rfind(temporary.string(), 0) != 0) {
      throw std::logic_error("the test program's main did not point XDG_CACHE_HOME into a temporary folder");
    }
    path_ = cache;
    clear();
  }
  ~FreshCacheFolder() { clear(); }
  FreshCacheFolder(const FreshCacheFolder&) = delete;
  FreshCacheFolder& operator=(const FreshCacheFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void clear() const {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    std::filesystem::create_directories(path_, error);
  }
  std::filesystem::path path_;
};

// Sets (or, with no value, removes) an environment variable until the end of the scope. Only for
// a program that has one thread: a change of the environment may move it under a thread reading it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnvironment() { set(old_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// How `call` ends in a child process whose temporary folders (TMPDIR, and OPENCV_TEMP_PATH, where
// OpenCV puts its own) are `temporary`: the text of what it throws, "" when it returns, "ended by
// signal N" when the process does not end by itself. A library that aborts fails one row of a
// table this way, not the whole test program.
inline std::string outcomeInChild(const std::function<void()>& call, const std::filesystem::path& temporary) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(pipeEnds[0]);
    ::setenv("TMPDIR", temporary.c_str(), 1);
    ::setenv("OPENCV_TEMP_PATH", temporary.c_str(), 1);
    std::string thrown;
    try {
      call();
    } catch (const std::exception& error) {
      thrown = error.what();
    }
    const char* next = thrown.data();
    for (std::size_t left = thrown.size(); left > 0;) {
      const ssize_t sent = ::write(pipeEnds[1], next, left);
      if (sent <= 0) ::_exit(3);
      next += sent;
      left -= static_cast<std::size_t>(sent);
    }
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  std::string received;
  char chunk[1024];
  ssize_t got = 0;
  while ((got = ::read(pipeEnds[0], chunk, sizeof chunk)) != 0) {
    if (got > 0) received.append(chunk, static_cast<std::size_t>(got));
    else if (errno != EINTR) break;
  }
  ::close(pipeEnds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return received;
}

// What `call` returns, run on a thread of its own under a guard for an open of the FIFO at `fifo`
// that waits for a writer: were the call still running after a minute, the guard opens the FIFO
// for writing, which lets such an open go, and throws once the call has ended (the test fails).
template <typename Call>
auto withinFifoHangGuard(const std::filesystem::path& fifo, Call call) -> decltype(call()) {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return done.get();
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) ::close(writer);
  done.wait();
  throw std::runtime_error("the call waited on " + fifo.string() + " until a writer opened it");
}

}  // namespace nimbrel::base::testing
