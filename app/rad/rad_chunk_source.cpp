/*
 * Reads byte ranges of a local file and turns text into cache names. The constructor opens the
 * file and records its length once; a read checks its range against that stored length, then fills
 * a buffer from the descriptor. Reads change no member, and the destructor closes the descriptor.
 * The text helpers at the end keep no state.
 */
#include "app/rad/rad_chunk_source.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/base/file_system.h"
#include "app/platform/http/url_parts.h"
#include "app/rad/rad_errors.h"

namespace nimbrel {

namespace {

PlatformError posixError(int error, const std::string& what) {
  return PlatformError("POSIX", error, what + ": " + std::strerror(error));
}

}  // namespace

bool radRangeInBounds(std::int64_t offset, std::int64_t count, std::int64_t length) {
  std::int64_t end = 0;
  // The builtin returns true on overflow, so INT64_MAX + 1 is refused instead of wrapping to a
  // negative end that would pass.
  return offset >= 0 && count >= 0 && !__builtin_add_overflow(offset, count, &end) && end <= length;
}

LocalFileRADChunkSource::LocalFileRADChunkSource(const std::string& path) {
  try {
    fd_ = base::openRegularFileForReading(path);
  } catch (const std::system_error& e) {
    // Only a generic-category value is an errno; other codes become EINVAL, with their message
    // kept.
    const bool posix = e.code().category() == std::generic_category();
    throw PlatformError("POSIX", posix ? e.code().value() : EINVAL, path + ": " + e.code().message());
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    // Saved first because close may overwrite errno. The destructor won't run after a throw here,
    // hence the explicit close.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw posixError(error, path);
  }
  length_ = static_cast<std::int64_t>(info.st_size);
}

LocalFileRADChunkSource::~LocalFileRADChunkSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::uint8_t> LocalFileRADChunkSource::read(std::int64_t offset, std::int64_t count) {
  if (!radRangeInBounds(offset, count, length_)) {
    throw radError(RADErrorCode::rangeOutOfBounds, "RAD: range out of bounds");
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
  std::size_t got = 0;
  while (got < out.size()) {
    // pread may return fewer bytes than asked, so got advances both buffer and file position.
    const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw posixError(errno, "read");
    }
    if (n == 0) break;  // end of file
    got += static_cast<std::size_t>(n);
  }
  // Reached when the file shrank after the open, since length_ keeps the old size.
  if (got != out.size()) {
    throw radError(RADErrorCode::shortRead, "RAD: short read " + std::to_string(got) + " < " + std::to_string(count));
  }
  return out;
}

std::optional<std::string> cacheKeyFromFragment(const std::string& url) {
  const auto parts = splitUrl(url);
  if (!parts || !parts->fragment) return std::nullopt;
  static constexpr std::string_view kPrefix = "radCacheKey=";
  if (parts->fragment->rfind(kPrefix, 0) != 0) return std::nullopt;
  const std::string candidate = parts->fragment->substr(kPrefix.size());
  // splitUrl already unescaped once: a%2520b arrives as a%20b and becomes "a b".
  return percentDecode(candidate).value_or(candidate);
}

std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    // High nibble first: 0xba gives "ba".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace nimbrel
