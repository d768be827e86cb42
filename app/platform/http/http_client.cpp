/*
 * Drives one HTTP request through a libcurl multi handle, in a loop on the calling thread. Inside
 * that loop libcurl hands header lines and body bytes to two callbacks, which fill the response
 * and stamp the time of last activity in a shared collector; the loop reads the stamp to judge
 * idleness. A cancel sets a flag and wakes the loop, under the mutex that also guards the
 * published handle. Failures leave as "HTTP" errors, while a status such as 404 is an ordinary
 * result.
 */
#include "app/platform/http/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <memory>

namespace nimbrel {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Collector {
  HttpResponse* response;
  std::chrono::steady_clock::time_point lastActivity;
  std::uint64_t maxBodyBytes = 0;
  bool bodyTooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collector*>(user);
  // Tested before the insert, so the body never outgrows the bound: with a bound of 10 and 8 bytes
  // held, 2 more are taken, but 3 are refused and the body stays at 8.
  if (c->maxBodyBytes != 0 && c->response->body.size() + size * count > c->maxBodyBytes) {
    c->bodyTooLarge = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  c->response->body.insert(c->response->body.end(), data, data + size * count);
  c->lastActivity = std::chrono::steady_clock::now();
  return size * count;
}

std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collector*>(user);
  const std::string line(data, size * count);
  c->lastActivity = std::chrono::steady_clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or an interim 1xx) starts: keep only the last one's.
    c->response->headers.clear();
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    // Keep the raw value: callers judge leading spaces themselves where it matters.
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    // A repeated name overwrites the earlier value, in whatever case it is spelled. The blank line
    // that ends the headers has no colon and never gets here.
    c->response->headers[trim(line.substr(0, colon))] = value;
  }
  return size * count;
}

// Loopback never goes through a proxy; whatever the user excluded stays excluded.
std::string noProxyList() {
  const char* env = std::getenv("NO_PROXY");
  if (!env) env = std::getenv("no_proxy");
  std::string list = env ? env : "";
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

PlatformError httpError(int code, const std::string& message) {
  return PlatformError(kHttpErrorDomain, code, "HTTP: " + message);
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpTransfer::HttpTransfer(HttpRequest request) : request_(std::move(request)) {}

void HttpTransfer::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // The wake-up happens under the lock because perform clears multi_ under it before freeing the
  // handle, so the pointer cannot go stale here. With no transfer running only the flag is set,
  // and it is never reset, so a later perform fails on its first pass.
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

HttpResponse HttpTransfer::perform() {
  initCurlOnce();
  HttpResponse response;
  const auto started = std::chrono::steady_clock::now();
  // The start counts as activity, so a connection that never answers also runs into the idle
  // time-out.
  Collector collector{&response, started, request_.maxBodyBytes};

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) throw httpError(kHttpErrorTransport, "could not create a transfer");
  CURL* e = easy.get();
  const std::string noProxy = noProxyList();
  curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &collector);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &collector);
  if (request_.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request_.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl keeps only the pointer to this list, so it must outlive the transfer; declared before
  // detach, it is freed after the handle is detached.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  curl_multi_add_handle(multi.get(), e);
  {
    std::lock_guard lock(mutex_);
    multi_ = multi.get();
  }
  // Runs on each way out, throws included. Declared last, it is destroyed first: multi_ is cleared
  // and the easy handle removed while both handles still exist.
  struct Detach {
    HttpTransfer* self;
    CURLM* multi;
    CURL* easy;
    ~Detach() {
      std::lock_guard lock(self->mutex_);
      self->multi_ = nullptr;
      curl_multi_remove_handle(multi, easy);
    }
  } detach{this, multi.get(), e};

  int running = 1;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) throw httpError(kHttpErrorCancelled, "cancelled");
    }
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      throw httpError(kHttpErrorTransport, "transfer failed");
    }
    if (running == 0) break;
    const auto now = std::chrono::steady_clock::now();
    const auto idle = now - collector.lastActivity;
    if (idle >= request_.idleTimeout) throw httpError(kHttpErrorTimedOut, "the request timed out");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request_.idleTimeout - idle);
    if (request_.deadline.count() > 0) {
      const auto spent = now - started;
      if (spent >= request_.deadline) {
        throw httpError(kHttpErrorTimedOut, "the request took longer than its deadline");
      }
      left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(request_.deadline - spent));
    }
    // At least 1 ms, as a remainder below that truncates to 0 and the loop would spin; at most
    // 1000 ms. With 300 ms left it waits 300, with 45 s left 1000, and traffic or a cancel ends
    // the wait sooner.
    const int wait = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(left.count(), 1), 1000));
    curl_multi_poll(multi.get(), nullptr, 0, wait, nullptr);
  }
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  // Comes before the libcurl result, because the refused chunk also surfaces there as a write
  // error and would be reported as a plain transport failure.
  if (collector.bodyTooLarge) {
    throw httpError(kHttpErrorBodyTooLarge, "the response body is longer than the " +
                                                std::to_string(request_.maxBodyBytes) + " bytes expected");
  }
  if (result == CURLE_OPERATION_TIMEDOUT) throw httpError(kHttpErrorTimedOut, "the request timed out");
  if (result != CURLE_OK) throw httpError(kHttpErrorTransport, curl_easy_strerror(result));
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace nimbrel
