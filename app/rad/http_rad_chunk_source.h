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
  std::chrono::milliseconds rangeDeadline{300000};  // whole time of a range request
  std::size_t memoryCacheEntries = 512;
  std::uint64_t memoryCacheBytes = 256ull << 20;
  std::uint64_t diskCacheBytes = 2ull << 30;  // for all files together, trimmed at each open
  std::size_t maxInFlightRequests = 6;        // prefetches start nothing at or above this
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
  std::shared_ptr<HttpTransfer> makeRangeTransfer(std::int64_t offset, std::int64_t count) const;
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

  struct Prefetch {
    std::thread thread;
    std::shared_ptr<bool> done;  // written under prefetchLock_
  };
  std::mutex prefetchLock_;
  std::vector<Prefetch> prefetches_;
};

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
