// Piecewise access to a RAD file: the chunk-source interface, the local-file source, and the two
// text helpers that name the HTTP source's cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

// A valid read has offset >= 0, count >= 0 and offset + count <= length(); anything else fails
// with code 73 before any I/O. A successful read returns exactly count bytes. Reads may come
// from several threads at once; cancel() may be called from any thread, any number of times.
class RADChunkSource {
 public:
  virtual ~RADChunkSource() = default;
  virtual std::int64_t length() const = 0;
  virtual std::vector<std::uint8_t> read(std::int64_t offset, std::int64_t count) = 0;
  virtual void cancel() = 0;
};

// True when offset/count lie inside a file of `length` bytes, without wrapping.
bool radRangeInBounds(std::int64_t offset, std::int64_t count, std::int64_t length);

// Positional reads (pread) on one descriptor, so concurrent reads need no lock. File-system
// failures are "POSIX" errors carrying errno.
class LocalFileRADChunkSource : public RADChunkSource {
 public:
  explicit LocalFileRADChunkSource(const std::string& path);
  ~LocalFileRADChunkSource() override;
  LocalFileRADChunkSource(const LocalFileRADChunkSource&) = delete;
  LocalFileRADChunkSource& operator=(const LocalFileRADChunkSource&) = delete;

  std::int64_t length() const override { return length_; }
  std::vector<std::uint8_t> read(std::int64_t offset, std::int64_t count) override;
  void cancel() override {}

 private:
  std::int64_t length_ = 0;
  int fd_ = -1;
};

// The key in a fragment that begins "radCacheKey=", unescaped twice (the second time only when
// valid); none when the URL does not split or carries no such fragment.
std::optional<std::string> cacheKeyFromFragment(const std::string& url);

// SHA-256 of the UTF-8 bytes as 64 lower-case hex digits.
std::string sha256Hex(const std::string& text);

}  // namespace nimbrel
