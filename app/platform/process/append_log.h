// A log file that a child process's output is appended to, byte for byte. The log is a
// convenience: a file that cannot be created, opened or written never fails the run.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace nimbrel::process {

class AppendLog {
 public:
  // Creates the file when it is missing and opens it for appending; without a file, or when it
  // cannot be opened, the log stays closed and every write does nothing.
  explicit AppendLog(const std::optional<std::filesystem::path>& file);
  ~AppendLog();
  AppendLog(const AppendLog&) = delete;
  AppendLog& operator=(const AppendLog&) = delete;

  bool isOpen() const;
  // Appends the bytes; an empty chunk and write errors are ignored. Safe from any thread.
  void write(std::string_view bytes);
  // Further writes do nothing.
  void close();

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace nimbrel::process
