// Small shell scripts for process tests, written into a fresh temporary folder. Scripts that
// must stay alive block on a named pipe (FIFO) instead of sleeping, so no test depends on timing.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::process::testing {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("nimbrel-process-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path script(const std::string& name, const std::string& body) const {
    const auto file = path_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  }

  std::filesystem::path fifo(const std::string& name) const {
    const auto file = path_ / name;
    ::mkfifo(file.c_str(), 0600);
    return file;
  }

 private:
  std::filesystem::path path_;
};

inline std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether a process with this identifier still runs; a zombie (ended, not yet reaped by
// whoever adopted it) counts as gone.
inline bool processExists(long pid) {
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Fails a hung test instead of hanging the run: unless dismissed (by going) within `limit`, it
// sends SIGKILL to the given process groups, so whatever waits for them returns, and says so.
class HangGuard {
 public:
  HangGuard(std::vector<long> groups, std::chrono::seconds limit = std::chrono::seconds(60))
      : thread_([this, groups, limit] {
          std::unique_lock lock(mutex_);
          if (wake_.wait_for(lock, limit, [this] { return dismissed_; })) return;
          for (const long group : groups) ::kill(-static_cast<pid_t>(group), SIGKILL);
          fired_ = true;
        }) {}
  ~HangGuard() {
    {
      std::lock_guard lock(mutex_);
      dismissed_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

  bool fired() const { return fired_; }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool dismissed_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;  // last: starts after the members it reads
};

// Waits for a file a script makes to say it got somewhere; false only when it never comes.
inline bool waitForFile(const std::filesystem::path& file) {
  for (int i = 0; i < 6000 && !std::filesystem::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::filesystem::exists(file);
}

// Whether a thread of this process sleeps in the kernel (it waits for something) rather than runs.
inline bool threadIsAsleep(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

}  // namespace nimbrel::process::testing
