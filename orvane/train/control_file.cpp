#include "orvane/train/control_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvane {
namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

ControlAction parseControlText(std::string_view text) {
  const std::size_t lineEnd = text.find('\n');
  if (lineEnd != std::string_view::npos) text = text.substr(0, lineEnd);
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  if (text == "cancel") return ControlAction::cancel;
  if (text == "stopAndExport") return ControlAction::stopAndExport;
  return ControlAction::none;
}

ControlAction readControlAction(const std::optional<std::filesystem::path>& controlFile) {
  if (!controlFile) return ControlAction::none;
  // Non-blocking, so that opening a FIFO without a writer returns at once; the type is checked on
  // the opened descriptor, so a file swapped in between cannot slip past the check.
  const int fd = ::open(controlFile->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return ControlAction::none;
  struct stat info {};
  char buffer[kControlFileReadLimit];
  std::size_t length = 0;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    while (length < sizeof buffer) {
      const ssize_t n = ::read(fd, buffer + length, sizeof buffer - length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      length += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return parseControlText(std::string_view(buffer, length));
}

}  // namespace orvane
