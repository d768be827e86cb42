/*
 * Reads a file block by block and cuts the blocks into lines. A line that ends in the block where
 * it began is handed on as a view into the reused buffer; any other is first put together in a
 * separate string. Each line passes the UTF-8 check before the callback sees it.
 */
#include "app/colmap/text_file_lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "app/base/file_system.h"
#include "app/base/utf8.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t readSize = 1 << 20;

// Owns the descriptor and closes it also when the callback throws; a copy would close it twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int openForReading(const fs::path& file) {
  try {
    return base::openRegularFileForReading(file);
  } catch (const std::system_error& failure) {
    throw fs::filesystem_error("Could not read the text file", file, failure.code());
  }
}

}  // namespace

void forEachTextLine(const fs::path& file, const std::function<void(std::string_view line)>& onLine) {
  const Descriptor fd(openForReading(file));
  const auto hand = [&](std::string_view line) {
    if (!base::isValidUtf8(line)) {
      throw fs::filesystem_error("The text file is not UTF-8", file,
                                 std::make_error_code(std::errc::illegal_byte_sequence));
    }
    onLine(line);
  };
  std::string buffer(readSize, '\0');
  std::string partial;  // the start of a line that goes on past the buffer
  for (;;) {
    const auto got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the call before any data came, so the read is repeated.
      if (errno == EINTR) continue;
      throw fs::filesystem_error("Could not read the text file", file,
                                 std::error_code(errno, std::generic_category()));
    }
    if (got == 0) break;
    std::string_view rest(buffer.data(), static_cast<std::size_t>(got));
    for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
      if (partial.empty()) {
        hand(rest.substr(0, end));
      } else {
        partial.append(rest.substr(0, end));
        hand(partial);
        partial.clear();
      }
      rest.remove_prefix(end + 1);
    }
    // The next read overwrites the buffer, so the tail is copied: "ab\ncd" then "e\n" gives "ab"
    // and "cde".
    partial.append(rest);
  }
  // Runs even when empty, which gives an empty file its one empty piece.
  hand(partial);
}

}  // namespace nimbrel::colmap
