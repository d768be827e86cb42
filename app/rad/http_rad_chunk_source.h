// The chunk source for a RAD file on an HTTP or HTTPS server: byte ranges by range requests,
// each fetched block kept in a memory cache and a disk cache, a background prefetch (at most a
// few requests in flight) and a cache probe for the renderer's paging.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/rad/rad_chunk_source.h"
#include "app/rad/range_memory_cache.h"

namespace nimbrel {

class HttpTransfer;

// A server that ignores ranges sends the whole file; one larger than this is refused rather than
// held in memory.
inline constexpr std::int64_t kHttpRADWholeFileBodyLimit = std::int64_t{256} << 20;

struct HttpRADChunkSourceOptions {
  std::filesystem::path cacheBase;  // empty: the user's XDG cache folder
  std::chrono::milliseconds openTimeout{30000};   // idle time-out of the open's requests
  std::chrono::milliseconds rangeTimeout{60000};  // idle time-out of range requests
  std::chrono::milliseconds openDeadline{60000};   // whole time of each of the open's requests
  // A server may keep each request just inside its idle time-out and deadline for ever, so time
  // is granted by the bytes: a range request may take rangeDeadline plus its bytes at
  // minTransferRate, and the reads of a source together may wait rangeDeadline plus the bytes
  // they received at that rate, plus readAllowance for each read that brought its bytes (the
  // round trips of many small reads on a distant server). A slow server is waited for; one that
  // drips is given up on.
  std::chrono::milliseconds rangeDeadline{60000};
  std::uint64_t minTransferRate = 32 << 10;  // bytes per second, at least 1
  std::chrono::milliseconds readAllowance{1000};
  std::size_t memoryCacheEntries = 512;
  std::uint64_t memoryCacheBytes = 256ull << 20;
  std::uint64_t diskCacheBytes = 2ull << 30;  // for all files together, trimmed at each open
  std::size_t maxInFlightRequests = 6;        // prefetches start nothing at or above this
};

// The time `bytes` take at `bytesPerSecond` (at least 1), rounded up to whole milliseconds.
std::chrono::milliseconds timeAtRate(std::uint64_t bytes, std::uint64_t bytesPerSecond);

// The time the reads of one source may spend waiting on the network: a grace, plus the bytes
// received at the minimum rate, plus an allowance per read that received its bytes. Time counts
// once however many reads wait together. Thread-safe.
class HttpTransferBudget {
 public:
  using Clock = std::chrono::steady_clock;
  HttpTransferBudget(std::chrono::milliseconds grace, std::uint64_t minBytesPerSecond,
                     std::chrono::milliseconds perRead = std::chrono::milliseconds(0));

  // Starts a read of `count` bytes at `now` and returns its deadline: the grace plus the bytes at
  // the minimum rate, or less when the source has used up most of its time. None when the time
  // is used up; the read must then not start (and end() is not called).
  std::optional<std::chrono::milliseconds> begin(std::int64_t count, Clock::time_point now);
  // Ends a read that begin() started, with the bytes it received (0 for a failed read).
  void end(std::uint64_t receivedBytes, Clock::time_point now);
  // Starts afresh: what was waited for before is no longer owed.
  void reset(Clock::time_point now);

 private:
  std::chrono::milliseconds grace_;
  std::uint64_t rate_;
  std::chrono::milliseconds perRead_;
  std::int64_t readsDone_ = 0;
  std::mutex mutex_;
  int active_ = 0;
  Clock::time_point busySince_{};
  Clock::duration busy_{};
  std::uint64_t received_ = 0;
};

class HttpRADChunkSource : public RADChunkSource {
 public:
  // HEAD for the length, else a one-byte range request. Transport errors of that fallback, and
  // codes 75 and 76, are thrown.
  static std::shared_ptr<HttpRADChunkSource> open(const std::string& url,
                                                  const HttpRADChunkSourceOptions& options = {});

  // cacheDir empty: no disk cache (the server gave no validator to tell file versions apart).
  HttpRADChunkSource(std::string url, std::int64_t length, std::filesystem::path cacheDir,
                     HttpRADChunkSourceOptions options);
  ~HttpRADChunkSource() override;
  HttpRADChunkSource(const HttpRADChunkSource&) = delete;
  HttpRADChunkSource& operator=(const HttpRADChunkSource&) = delete;

  std::int64_t length() const override { return length_; }
  std::vector<std::uint8_t> read(std::int64_t offset, std::int64_t count) override;
  void cancel() override;

  // Starts a background fetch of one block unless it is cached, already in flight, or too many
  // requests are in flight. Never blocks on the network, never fails.
  void prefetch(std::int64_t offset, std::int64_t count);
  // The block's bytes from memory or disk; never touches the network.
  std::optional<std::vector<std::uint8_t>> cachedRange(std::int64_t offset, std::int64_t count);

  const std::string& url() const { return url_; }
  const std::filesystem::path& cacheDir() const { return cacheDir_; }
  std::size_t inFlightCount() const;

 private:
  SharedBytes cachedBlock(std::int64_t offset, std::int64_t count);
  SharedBytes readBlockFile(const std::string& key, std::int64_t offset, std::int64_t count,
                            std::int64_t fileSize);
  // Fetches, checks and stores one block; throws what the transfer or the check throws.
  SharedBytes fetch(std::int64_t offset, std::int64_t count, const std::shared_ptr<HttpTransfer>& transfer);
  std::shared_ptr<HttpTransfer> makeRangeTransfer(std::int64_t offset, std::int64_t count,
                                                  std::chrono::milliseconds deadline) const;
  void storeRange(SharedBytes bytes, std::int64_t offset, std::int64_t count);
  void unregister(const std::string& key, const std::shared_ptr<HttpTransfer>& transfer);
  void reapPrefetches();

  std::int64_t length_;
  std::string url_;
  std::filesystem::path cacheDir_;
  HttpRADChunkSourceOptions options_;
  std::mutex lock_;  // block-file writes
  mutable std::mutex activeTasksLock_;
  std::map<std::string, std::shared_ptr<HttpTransfer>> activeTasks_;
  RangeMemoryCache memoryCache_;
  HttpTransferBudget budget_;

  struct Prefetch {
    std::thread thread;
    std::shared_ptr<bool> done;  // written under prefetchLock_
  };
  std::mutex prefetchLock_;
  std::vector<Prefetch> prefetches_;
};

// Content-Range "bytes S-E/T" of a 206 names exactly the block asked for in a file of `length`
// ("*" as T is taken).
bool contentRangeMatches(const std::optional<std::string>& header, std::int64_t offset, std::int64_t count,
                         std::int64_t length);
// The total after the last "/" of a Content-Range header; none when absent or not decimal.
std::optional<std::int64_t> contentRangeTotal(const std::optional<std::string>& header);
// Checks a range response against the block asked for and tells where the block starts in its
// body: 0 for a 206 carrying exactly the block, `offset` for a 200 carrying the file from its
// start. Throws codes 73 (a block outside the file), 74, 75, 77 and 78 as a read reports them.
std::int64_t rangeResponseBlockStart(long status, const std::optional<std::string>& contentRange,
                                     std::size_t bodySize, std::int64_t offset, std::int64_t count,
                                     std::int64_t length);

// The key of a block: offset "-" length, both decimal.
std::string radBlockKey(std::int64_t offset, std::int64_t count);
// An optional sign, then decimal digits only, fitting in 64 bits.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text);
// The user's cache folder ($XDG_CACHE_HOME, else ~/.cache), else the temporary folder.
std::filesystem::path defaultRADCacheBase();
// base / "RADRangeCache" / sha256(origin + key) / sha256(validator). Only digests reach the path.
std::filesystem::path radRangeCacheFolder(const std::filesystem::path& base, const std::string& origin,
                                          const std::string& cacheKey, const std::string& validator);
// Deletes the least recently used block files under base / "RADRangeCache" until at most
// maxBytes remain.
void trimRADRangeCache(const std::filesystem::path& base, std::uint64_t maxBytes);

}  // namespace nimbrel
