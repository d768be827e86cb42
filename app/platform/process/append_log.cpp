/*
 * Appends bytes to a file through one descriptor, where -1 means closed; the mutex is held for a
 * whole write, so a close cannot fall between its parts.
 */
#include "app/platform/process/append_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nimbrel::process {

AppendLog::AppendLog(const std::optional<std::filesystem::path>& file) {
  if (!file) return;
  fd_ = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

AppendLog::~AppendLog() { close(); }

bool AppendLog::isOpen() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

void AppendLog::write(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    // A short write of 3 bytes out of 10 leaves the last 7 for the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void AppendLog::close() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace nimbrel::process
