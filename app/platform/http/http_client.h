// One HTTP transfer on libcurl: the request, a blocking perform on the caller's thread, and a
// cancel that any thread may call. TLS peers are verified, redirects are followed only to http
// and https (at most 10), and a transfer fails when no byte moves for its idle time-out, when it
// outlasts its deadline, or when its body grows past the bound the caller set.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/errors/platform_error.h"

namespace nimbrel {

// Transport failures: domain "HTTP" with these codes.
inline constexpr const char* kHttpErrorDomain = "HTTP";
inline constexpr int kHttpErrorCancelled = -999;
inline constexpr int kHttpErrorTimedOut = -1001;
inline constexpr int kHttpErrorTransport = -1;
inline constexpr int kHttpErrorBodyTooLarge = -1103;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "HEAD"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds idleTimeout{60000};
  // The whole transfer's time, however steadily bytes arrive (a server can drip one byte at a
  // time for ever); none when zero.
  std::chrono::milliseconds deadline{0};
  // The most body bytes taken; a longer body fails the transfer once it passes this, so an
  // endless body cannot grow memory. None when zero.
  std::uint64_t maxBodyBytes = 0;
};

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string, CaseInsensitiveLess> headers;  // of the final response
  std::vector<std::uint8_t> body;

  std::optional<std::string> header(const std::string& name) const;
};

class HttpTransfer {
 public:
  explicit HttpTransfer(HttpRequest request);
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Runs the transfer to its end; throws a PlatformError of domain "HTTP" on a transport
  // failure, a time-out or a cancel. Call once.
  HttpResponse perform();
  // Ends a running transfer at once (or the next one to start) with kHttpErrorCancelled.
  void cancel();

 private:
  HttpRequest request_;
  std::mutex mutex_;
  bool cancelled_ = false;
  void* multi_ = nullptr;  // CURLM while perform runs, guarded by mutex_
};

}  // namespace nimbrel
