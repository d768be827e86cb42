/*
 * Serves byte ranges of a remote RAD file over HTTP and keeps each fetched block under a key made
 * of its offset and length. open() learns the file's length and picks a disk folder for that
 * version of the file. After that, read() and prefetch() look in memory, then on disk, and go to
 * the network on a miss through fetch(), which checks the answer and stores it. Running transfers
 * sit in activeTasks_, where cancel() finds them, and HttpTransferBudget limits how long reads may
 * wait in total. Prefetch threads use the source's members, so the destructor cancels and joins
 * them before those members go.
 */
#include "app/rad/http_rad_chunk_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/base/file_system.h"
#include "app/base/user_folders.h"
#include "app/platform/http/http_client.h"
#include "app/platform/http/url_parts.h"
#include "app/rad/rad_errors.h"
#include "app/tasks/work_owner.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// trimRADRangeCache() walks only below this folder, so other files in the same base folder are
// neither counted nor deleted.
constexpr const char* kCacheFolderName = "RADRangeCache";

// The port is part of the origin, so two servers on one host get separate cache folders. A URL
// that cannot be split stands as its own origin.
std::string originOf(const std::string& url) {
  const auto parts = splitUrl(url);
  if (!parts) return url;
  return parts->scheme + "://" + parts->host + ":" + parts->port;
}

// Lets callers of open() handle a folder that cannot be made as a PlatformError, like the
// transport errors.
PlatformError fileSystemError(const fs::filesystem_error& e) {
  return PlatformError("POSIX", e.code().value(), e.what());
}

}  // namespace

// The end in the header is inclusive. For offset 1000, count 100 and length 5000, "bytes
// 1000-1099/5000" matches because 1000 + 100 - 1 is 1099. "bytes 0-99/5000" fails on its start
// although it names as many bytes, and "bytes 1000-1099/6000" fails on its total.
bool contentRangeMatches(const std::optional<std::string>& header, std::int64_t offset,
                         std::int64_t count, std::int64_t length) {
  if (!header || !radRangeInBounds(offset, count, length)) return false;
  std::string_view text(*header);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.rfind("bytes ", 0) != 0) return false;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  const auto start = parseDecimalInt64(text.substr(0, dash));
  const auto end = parseDecimalInt64(text.substr(dash + 1, slash - dash - 1));
  const std::string_view total = text.substr(slash + 1);
  if (!start || !end || *start != offset || *end != offset + count - 1) return false;
  if (total == "*") return true;
  const auto t = parseDecimalInt64(total);
  return t && *t == length;
}

std::optional<std::int64_t> contentRangeTotal(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  const auto slash = header->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return parseDecimalInt64(std::string_view(*header).substr(slash + 1));
}

std::int64_t rangeResponseBlockStart(long status, const std::optional<std::string>& contentRange,
                                     std::size_t bodySize, std::int64_t offset, std::int64_t count,
                                     std::int64_t length) {
  if (!radRangeInBounds(offset, count, length)) {
    throw radError(RADErrorCode::rangeOutOfBounds, "RAD: range out of bounds");
  }
  // Clamped before the cast, so a huge unsigned size cannot turn into a negative number.
  const auto size = static_cast<std::int64_t>(std::min<std::size_t>(bodySize, INT64_MAX));
  if (status == 206) {
    // The header is checked before the size. A body of 99 bytes under a correct header for 100 is
    // reported as a short read, while a wrong or absent header is an invalid response whatever the
    // size.
    if (!contentRangeMatches(contentRange, offset, count, length)) {
      throw radError(RADErrorCode::invalidHttpResponse, "RAD: invalid HTTP response");
    }
    if (size != count) {
      throw radError(RADErrorCode::shortRead,
                     "RAD: short range read " + std::to_string(bodySize) + " < " + std::to_string(count));
    }
    return 0;
  }
  if (status == 200) {
    // The body counts from byte 0 of the file, so it must reach the end of the block: offset 1000
    // and count 100 need at least 1100 bytes, and 1050 are refused.
    if (size < offset + count) throw radError(RADErrorCode::serverIgnoredRange, "RAD: server ignored range request");
    return offset;
  }
  throw radError(RADErrorCode::httpStatus, "RAD: HTTP " + std::to_string(status));
}

namespace {

// Used by open() before a source exists, so the transfer is not in activeTasks_ and cancel()
// cannot reach it. The idle time-out and the deadline bound it instead.
HttpResponse send(const std::string& url, const std::string& method,
                  std::vector<std::pair<std::string, std::string>> headers,
                  const HttpRADChunkSourceOptions& options, std::uint64_t maxBodyBytes) {
  HttpTransfer transfer({.method = method,
                         .url = url,
                         .headers = std::move(headers),
                         .idleTimeout = options.openTimeout,
                         .deadline = options.openDeadline,
                         .maxBodyBytes = maxBodyBytes});
  return transfer.perform();
}

// Shared by both ways open() can learn the length. The response passed in must be the one that
// gave the length, because its validators name the disk folder. An empty folder path tells the
// source to work without a disk cache.
std::shared_ptr<HttpRADChunkSource> makeSource(const std::string& requestUrl, std::int64_t length,
                                               const std::optional<std::string>& keyCandidate,
                                               const HttpResponse& response,
                                               const HttpRADChunkSourceOptions& options,
                                               const fs::path& base) {
  const auto etag = response.header("ETag");
  const auto lastModified = response.header("Last-Modified");
  fs::path folder;
  // Without ETag or Last-Modified nothing tells one version of the file from the next, and
  // blocks of two versions would mix: such files are cached in memory only.
  if (etag || lastModified) {
    // The length is part of the validator, so a file whose size changed gets a new folder even if
    // the server repeats its ETag or date.
    const std::string validator =
        etag.value_or("") + "|" + lastModified.value_or("") + "|" + std::to_string(length);
    folder = radRangeCacheFolder(base, originOf(requestUrl), keyCandidate.value_or(requestUrl), validator);
    fs::create_directories(folder);  // throws filesystem_error
  }
  // Runs at each successful open, also for a source without a disk folder, because the limit
  // covers the blocks of all files together.
  trimRADRangeCache(base, options.diskCacheBytes);
  return std::make_shared<HttpRADChunkSource>(requestUrl, length, folder, options);
}

}  // namespace

// Offset 1024 and count 100 give "1024-100", stored on disk as "1024-100.bin". The second number
// is a length, not an end. Blocks are found by the exact pair, so a cached block does not serve a
// smaller range inside it; only the whole-file entry is sliced.
std::string radBlockKey(std::int64_t offset, std::int64_t count) {
  return std::to_string(offset) + "-" + std::to_string(count);
}

// Spaces are refused, also leading ones, and a sign without digits yields none.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Negative numbers are built downwards by subtracting digits. This lets the smallest 64-bit
    // value parse, whose magnitude does not fit as a positive number. Any step that overflows
    // yields none instead of a wrapped value.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, negative ? -digit : digit, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

fs::path defaultRADCacheBase() {
  if (auto cache = base::userCacheFolder()) return *cache;
  std::error_code ec;
  return fs::temp_directory_path(ec);
}

// There are two levels: the first names the file, the second its version. A changed ETag alters
// only the last level, so versions lie side by side and the blocks of an old one go when the trim
// reaches them.
fs::path radRangeCacheFolder(const fs::path& base, const std::string& origin,
                             const std::string& cacheKey, const std::string& validator) {
  // The origin is part of the name, so a link on one site cannot fill another site's cache by
  // carrying the same key.
  return base / kCacheFolderName / sha256Hex(origin + "\n" + cacheKey) / sha256Hex(validator);
}

// Age is the last write time, which readBlockFile() renews on each hit, so the order is by use and
// not by download. With four files of 1000 bytes and a limit of 2500, the total falls from 4000 to
// 3000 to 2000 and the two newest stay. Errors are not thrown: a missing root leaves nothing to
// trim, and a file that cannot be examined is skipped.
void trimRADRangeCache(const fs::path& base, std::uint64_t maxBytes) {
  struct Item {
    fs::path path;
    std::uint64_t size;
    fs::file_time_type time;
  };
  std::vector<Item> items;
  std::uint64_t total = 0;
  std::error_code ec;
  const fs::path root = base / kCacheFolderName;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code itemError;
    // is_regular_file() follows links, so links need the second test to be left out.
    if (!it->is_regular_file(itemError) || it->is_symlink(itemError)) continue;
    const auto size = it->file_size(itemError);
    if (itemError) continue;
    const auto time = it->last_write_time(itemError);
    if (itemError) continue;
    items.push_back({it->path(), size, time});
    total += size;
  }
  if (total <= maxBytes) return;
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.time < b.time; });
  for (const Item& item : items) {
    if (total <= maxBytes) break;
    std::error_code removeError;
    // Only a file really removed lowers the total; after a failed removal the loop goes on to the
    // next oldest.
    if (fs::remove(item.path, removeError)) total -= item.size;
  }
}

HttpTransferBudget::HttpTransferBudget(std::chrono::milliseconds grace, std::uint64_t minBytesPerSecond,
                                       std::chrono::milliseconds perRead)
    : grace_(grace), rate_(std::max<std::uint64_t>(minBytesPerSecond, 1)), perRead_(perRead) {}

std::chrono::milliseconds timeAtRate(std::uint64_t bytes, std::uint64_t bytesPerSecond) {
  const std::uint64_t rate = std::max<std::uint64_t>(bytesPerSecond, 1);
  // Whole seconds and the rest apart, rounded up, so no byte count can overflow.
  const std::uint64_t seconds = bytes / rate;
  // Adding rate - 1 before the division rounds up: 1 byte at 3 per second gives (1000 + 2) / 3 =
  // 334 ms.
  const std::uint64_t restMs = ((bytes % rate) * 1000 + rate - 1) / rate;
  constexpr std::uint64_t kMaxSeconds = std::uint64_t{1} << 40;  // tens of thousands of years
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds) * 1000 + restMs));
}

// Compares the time granted so far with the time spent waiting. With a grace of 10 s, 1000 bytes
// per second and 2 s per read, a first read of 1000 bytes that took 11 s leaves 10 + 1 + 2 - 11 =
// 2 s. A second read of 1000 bytes then gets 2 s plus 1 s for its own bytes.
std::optional<std::chrono::milliseconds> HttpTransferBudget::begin(std::int64_t count, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // busy_ holds only finished periods, so a period still running is added here.
  const Clock::duration busy = busy_ + (active_ > 0 ? now - busySince_ : Clock::duration::zero());
  const Clock::duration left = grace_ + timeAtRate(received_, rate_) + perRead_ * readsDone_ - busy;
  if (left <= Clock::duration::zero()) return std::nullopt;
  const std::chrono::milliseconds forBytes = timeAtRate(static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0)), rate_);
  // Rounded down: a read that runs to its deadline then always uses up what was left.
  const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(left);
  // Only the first of several overlapping reads starts the clock, and the last to end stops it.
  // Reads from 0 to 6 s and from 1 to 8 s therefore cost 8 s, not 13.
  if (active_++ == 0) busySince_ = now;
  // At most one grace is handed to a single read, however much time the source has gathered. The
  // floor of 1 ms covers a remainder that rounds down to zero.
  return std::max(std::chrono::milliseconds(1), std::min(grace_, leftMs) + forBytes);
}

// Must be called once for each begin() that returned a deadline; a missing call would leave the
// clock running. A read that brought nothing earns neither byte time nor the allowance per read.
void HttpTransferBudget::end(std::uint64_t receivedBytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  received_ += receivedBytes;
  if (receivedBytes > 0) ++readsDone_;
  if (active_ > 0 && --active_ == 0) busy_ += now - busySince_;
}

// active_ is kept, because reads still running will call end() later. Moving busySince_ to now
// charges them only from here on: a read begun at 0 s and ended at 6 s, with a reset at 5 s, costs
// 1 s.
void HttpTransferBudget::reset(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  busy_ = Clock::duration::zero();
  received_ = 0;
  readsDone_ = 0;
  busySince_ = now;
}

std::shared_ptr<HttpRADChunkSource> HttpRADChunkSource::open(const std::string& url,
                                                             const HttpRADChunkSourceOptions& options) {
  const std::optional<std::string> keyCandidate = cacheKeyFromFragment(url);
  // The fragment may carry a cache key but is not part of the request. Without such a key, the URL
  // itself names the file in the cache.
  const std::string requestUrl = urlRemovingFragment(url);
  const fs::path base = options.cacheBase.empty() ? defaultRADCacheBase() : options.cacheBase;

  // A HEAD without a usable length, a transport error and a folder that cannot be made all lead on
  // to the range request below.
  try {
    const HttpResponse head = send(requestUrl, "HEAD", {}, options, 1);
    const auto length = parseDecimalInt64(head.header("Content-Length").value_or(""));
    if (length && *length >= 1) return makeSource(requestUrl, *length, keyCandidate, head, options, base);
  } catch (const PlatformError&) {
    // A refused HEAD is common; the one-byte range request below decides.
  } catch (const fs::filesystem_error&) {
  }

  HttpResponse probe;
  try {
    // With a body limit of one byte, a server that sends the whole file is cut off at once. The
    // length is taken from the total in Content-Range, not from the body.
    probe = send(requestUrl, "GET", {{"Range", "bytes=0-0"}}, options, 1);
  } catch (const PlatformError& e) {
    // More than the one byte asked for: the server ignored the range and gave no length with it.
    if (e.is(kHttpErrorDomain, kHttpErrorBodyTooLarge)) {
      throw radError(RADErrorCode::missingRemoteContentLength, "RAD: missing remote content length");
    }
    throw;
  }
  const std::optional<std::int64_t> total = contentRangeTotal(probe.header("Content-Range"));
  if (!total || *total < 1) {
    throw radError(RADErrorCode::missingRemoteContentLength, "RAD: missing remote content length");
  }
  // A folder error swallowed after the HEAD is reported here if it happens again.
  try {
    return makeSource(requestUrl, *total, keyCandidate, probe, options, base);
  } catch (const fs::filesystem_error& e) {
    throw fileSystemError(e);
  }
}

// memoryCache_ and budget_ are built from options_, not from the moved-from parameter. This relies
// on options_ being declared before them in the class, since members are initialised in
// declaration order.
HttpRADChunkSource::HttpRADChunkSource(std::string url, std::int64_t length, fs::path cacheDir,
                                       HttpRADChunkSourceOptions options)
    : length_(length),
      url_(std::move(url)),
      cacheDir_(std::move(cacheDir)),
      options_(std::move(options)),
      memoryCache_(options_.memoryCacheEntries, options_.memoryCacheBytes),
      budget_(options_.rangeDeadline, options_.minTransferRate, options_.readAllowance) {}

// Cancelling first makes the joins short, as the workers may be waiting on the network. The joins
// happen outside prefetchLock_, because each worker takes that lock to set its done flag and would
// otherwise deadlock with this thread.
HttpRADChunkSource::~HttpRADChunkSource() {
  cancel();
  std::vector<Prefetch> workers;
  {
    std::lock_guard lock(prefetchLock_);
    workers.swap(prefetches_);
  }
  for (Prefetch& p : workers) p.thread.join();
}

// Counts reads as well as prefetches.
std::size_t HttpRADChunkSource::inFlightCount() const {
  std::lock_guard lock(activeTasksLock_);
  return activeTasks_.size();
}

// Returns null for any failure, so the caller treats a bad file as a miss. fileSize is the size
// the file must have, while offset and count choose the part to read; they differ when a block is
// cut from the whole-file entry.
SharedBytes HttpRADChunkSource::readBlockFile(const std::string& key, std::int64_t offset,
                                              std::int64_t count, std::int64_t fileSize) {
  if (cacheDir_.empty()) return nullptr;
  const fs::path path = cacheDir_ / (key + ".bin");
  // O_NOFOLLOW makes the open fail if the block's name is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat info {};
  std::vector<std::uint8_t> bytes;
  // The checks use the open descriptor, so they apply to the very file that is read. A 5-byte file
  // under the key "0-10" fails the size test and is fetched again.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == fileSize;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(count));
    std::size_t got = 0;
    while (ok && got < bytes.size()) {
      // pread may return fewer bytes than asked, hence the loop. A result of 0 means the file
      // ended early and counts as a failure.
      const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got,
                                static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else got += static_cast<std::size_t>(n);
    }
  }
  if (ok) ::futimens(fd, nullptr);  // mark it recently used for the trim
  ::close(fd);
  return ok ? std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)) : nullptr;
}

// Callers must have checked the range, since the slice below does pointer arithmetic with offset
// and count.
SharedBytes HttpRADChunkSource::cachedBlock(std::int64_t offset, std::int64_t count) {
  const std::string key = radBlockKey(offset, count);
  if (SharedBytes hit = memoryCache_.get(key)) return hit;
  if (SharedBytes hit = readBlockFile(key, 0, count, count)) {
    memoryCache_.put(key, hit);
    return hit;
  }
  // A server that ignored ranges once left the whole file behind: serve slices of it.
  const std::string wholeKey = radBlockKey(0, length_);
  if (key == wholeKey) return nullptr;
  SharedBytes slice;
  if (SharedBytes whole = memoryCache_.get(wholeKey)) {
    slice = std::make_shared<const std::vector<std::uint8_t>>(whole->begin() + offset,
                                                              whole->begin() + offset + count);
  } else {
    // Reads only the wanted part, so a large whole-file entry is not loaded into memory for one
    // block.
    slice = readBlockFile(wholeKey, offset, count, length_);
  }
  // The slice goes to memory only; its bytes are already held in the whole-file entry.
  if (slice) memoryCache_.put(key, slice);
  return slice;
}

std::optional<std::vector<std::uint8_t>> HttpRADChunkSource::cachedRange(std::int64_t offset,
                                                                         std::int64_t count) {
  // An empty range yields none here, whereas read() returns an empty vector for it.
  if (!radRangeInBounds(offset, count, length_) || count == 0) return std::nullopt;
  if (SharedBytes bytes = cachedBlock(offset, count)) return *bytes;
  return std::nullopt;
}

void HttpRADChunkSource::storeRange(SharedBytes bytes, std::int64_t offset, std::int64_t count) {
  const std::string key = radBlockKey(offset, count);
  if (!cacheDir_.empty()) {
    std::lock_guard lock(lock_);
    // Readers see the old file or the whole new one, never a part. The entry is private and need
    // not survive a crash; a block that cannot be stored is fetched again when next wanted.
    try {
      base::writeFileAtomically(cacheDir_ / (key + ".bin"),
                                std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                {.syncToDisk = false, .permissions = 0600});
    } catch (const std::exception&) {
    }
  }
  // Comes last because the disk write above still reads from bytes. The block reaches the memory
  // cache even when that write failed.
  memoryCache_.put(key, std::move(bytes));
}

std::shared_ptr<HttpTransfer> HttpRADChunkSource::makeRangeTransfer(std::int64_t offset, std::int64_t count,
                                                                    std::chrono::milliseconds deadline) const {
  // A 206 body is the range itself; a server that ignores ranges may send the whole file, taken
  // only up to a bound, so an endless or mislabelled body cannot grow memory without limit.
  const auto wholeFile = static_cast<std::uint64_t>(std::min(length_, kHttpRADWholeFileBodyLimit));
  // For a 5000-byte file, a read of 1000 bytes accepts a body of up to 5000. For a file above the
  // whole-file limit, the bound is that limit or the block's size, whichever is larger, so a big
  // block can still arrive as a 206.
  return std::make_shared<HttpTransfer>(HttpRequest{
      .method = "GET",
      .url = url_,
      .headers = {{"Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + count - 1)}},
      .idleTimeout = options_.rangeTimeout,
      .deadline = deadline,
      .maxBodyBytes = std::max(static_cast<std::uint64_t>(count), wholeFile)});
}

SharedBytes HttpRADChunkSource::fetch(std::int64_t offset, std::int64_t count,
                                      const std::shared_ptr<HttpTransfer>& transfer) {
  HttpResponse response = transfer->perform();
  // Called for its checks: it throws before anything is stored, so a bad answer never reaches the
  // caches.
  rangeResponseBlockStart(response.status, response.header("Content-Range"), response.body.size(), offset, count,
                          length_);
  if (response.status == 206) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(response.body));
    storeRange(bytes, offset, count);
    return bytes;
  }
  {
    const auto size = static_cast<std::int64_t>(response.body.size());
    // The slice is copied out before the body is moved into the whole-file entry below; the other
    // order would read from an emptied vector.
    auto slice = std::make_shared<const std::vector<std::uint8_t>>(
        response.body.begin() + offset, response.body.begin() + offset + count);
    // Keep the whole file once, so the next block does not download it all again.
    if (size == length_ && !(offset == 0 && count == length_)) {
      storeRange(std::make_shared<const std::vector<std::uint8_t>>(std::move(response.body)), 0, length_);
    }
    storeRange(slice, offset, count);
    return slice;
  }
}

void HttpRADChunkSource::unregister(const std::string& key, const std::shared_ptr<HttpTransfer>& transfer) {
  std::lock_guard lock(activeTasksLock_);
  const auto it = activeTasks_.find(key);
  // Another request for the same block may have replaced this entry, or cancel() may have emptied
  // the map. Comparing the transfer keeps a newer request's entry in place.
  if (it != activeTasks_.end() && it->second == transfer) activeTasks_.erase(it);
}

std::vector<std::uint8_t> HttpRADChunkSource::read(std::int64_t offset, std::int64_t count) {
  if (!radRangeInBounds(offset, count, length_)) {
    throw radError(RADErrorCode::rangeOutOfBounds, "RAD: range out of bounds");
  }
  if (count == 0) return {};
  // The cache comes before the budget, so cached blocks can still be read when the time for the
  // network is used up.
  if (SharedBytes hit = cachedBlock(offset, count)) return *hit;
  const std::string key = radBlockKey(offset, count);
  const auto deadline = budget_.begin(count, HttpTransferBudget::Clock::now());
  if (!deadline) {
    throw PlatformError(kHttpErrorDomain, kHttpErrorTimedOut,
                        "HTTP: the server sends too slowly; the reads took longer than their bytes allow");
  }
  const auto transfer = makeRangeTransfer(offset, count, *deadline);
  {
    std::lock_guard lock(activeTasksLock_);
    activeTasks_[key] = transfer;
  }
  // Both ways out unregister the transfer and end the budget's read exactly once. A failed read
  // reports 0 bytes and so earns no more time.
  try {
    SharedBytes bytes = fetch(offset, count, transfer);
    unregister(key, transfer);
    budget_.end(bytes->size(), HttpTransferBudget::Clock::now());
    return *bytes;
  } catch (...) {
    unregister(key, transfer);
    budget_.end(0, HttpTransferBudget::Clock::now());
    throw;
  }
}

// Joins threads whose work is done, so they do not pile up between prefetches. Unfinished ones are
// moved to the front and stay. The joins run after the lock is released.
void HttpRADChunkSource::reapPrefetches() {
  std::vector<Prefetch> finished;
  {
    std::lock_guard lock(prefetchLock_);
    auto split = std::partition(prefetches_.begin(), prefetches_.end(), [](const Prefetch& p) { return !*p.done; });
    std::move(split, prefetches_.end(), std::back_inserter(finished));
    prefetches_.erase(split, prefetches_.end());
  }
  for (Prefetch& p : finished) p.thread.join();
}

void HttpRADChunkSource::prefetch(std::int64_t offset, std::int64_t count) {
  if (count < 1 || !radRangeInBounds(offset, count, length_)) return;
  reapPrefetches();
  if (cachedBlock(offset, count)) return;
  const std::string key = radBlockKey(offset, count);
  std::shared_ptr<HttpTransfer> transfer;
  {
    std::lock_guard lock(activeTasksLock_);
    // The check and the registration below share one lock, so two callers cannot both start the
    // same block or pass the limit together. Reads in flight count towards the limit too.
    if (activeTasks_.count(key) || activeTasks_.size() >= options_.maxInFlightRequests) return;
    // Nobody waits on a prefetch: it has a range's deadline and leaves the reads' time alone.
    transfer = makeRangeTransfer(
        offset, count,
        options_.rangeDeadline + timeAtRate(static_cast<std::uint64_t>(count), options_.minTransferRate));
    activeTasks_[key] = transfer;
  }
  // Shared by the worker and the list entry, because entries move within the vector while the
  // worker runs.
  auto done = std::make_shared<bool>(false);
  // Owned with the app's other long work: its cancel at the quit ends the transfer.
  tasks::Job job{.name = "prefetch of " + url_ + " bytes " + std::to_string(offset) + "+" + std::to_string(count),
                 .onCancel = [transfer] { transfer->cancel(); }};
  // Captures this, which is sound only because the destructor joins the thread. No exception from
  // fetch() may leave the worker's catch.
  job.work = [this, offset, count, key, transfer, done] {
    try {
      fetch(offset, count, transfer);
    } catch (...) {
      // A failed prefetch leaves the block uncached; the read will tell.
    }
    unregister(key, transfer);
    std::lock_guard doneLock(prefetchLock_);
    *done = true;
  };
  std::lock_guard lock(prefetchLock_);
  prefetches_.push_back({std::thread(tasks::appWork().adopt(std::move(job))), done});
}

void HttpRADChunkSource::cancel() {
  // The transfers are taken out under the lock but cancelled after it is released, as the threads
  // they wake call unregister(), which needs the same lock. Those calls then find no entry and do
  // nothing.
  std::map<std::string, std::shared_ptr<HttpTransfer>> taken;
  {
    std::lock_guard lock(activeTasksLock_);
    taken.swap(activeTasks_);
  }
  for (auto& [key, transfer] : taken) transfer->cancel();
  // The reads cut short were waited for by someone who gave up; later reads start afresh.
  budget_.reset(HttpTransferBudget::Clock::now());
}

}  // namespace nimbrel
