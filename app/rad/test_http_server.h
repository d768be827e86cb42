// Test helper: a tiny HTTP/1.1 server on 127.0.0.1 (ephemeral port) over raw sockets, so a test
// controls every status, header and body byte, including wrong ones. One thread per connection;
// every reply closes its connection. Every wait here is bounded: a source that misbehaves (a
// broken Range header, a transfer that never ends) fails the test with a message instead of
// hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel {

// The longest any wait in these tests may last: far beyond a healthy run on a loaded machine,
// well inside the test's CTest time-out, so a hang reports what it waited for.
inline constexpr std::chrono::milliseconds kTestWaitBound{30000};

// Polls `done` until it holds; false when `bound` passes first.
template <typename Predicate>
bool waitUntil(Predicate&& done, std::chrono::milliseconds bound = kTestWaitBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A latch one side waits on and the other opens.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // True once open; false when `bound` passes first, so the caller can fail with its own words.
  [[nodiscard]] bool wait(std::chrono::milliseconds bound = kTestWaitBound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct TestHttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct TestHttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool sendContentLength = true;
  // Called after the body with a sender that returns false once the client is gone, for bodies
  // that go on (endless, or dripping); it must end by itself within kTestWaitBound.
  std::function<void(const std::function<bool(const std::string&)>&)> tail;
};

class TestHttpServer {
 public:
  using Handler = std::function<TestHttpReply(const TestHttpRequest&)>;

  explicit TestHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 64);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestHttpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& t : workers_) t.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requestCount() const { return requests_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // A client that stops sending or reading ends the connection instead of holding the thread
    // (and the destructor's join) for ever.
    timeval bound{};
    bound.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kTestWaitBound).count();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    std::string data;
    char buffer[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
    ++requests_;
    TestHttpRequest request;
    std::size_t pos = data.find("\r\n");
    const std::string line = data.substr(0, pos);
    request.method = line.substr(0, line.find(' '));
    request.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    while (true) {
      const std::size_t next = data.find("\r\n", pos + 2);
      if (next == std::string::npos || next == pos + 2) break;
      const std::string header = data.substr(pos + 2, next - pos - 2);
      const std::size_t colon = header.find(':');
      std::string name = header.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = header.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers[name] = value;
      pos = next;
    }
    const TestHttpReply reply = handler_(request);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    if (reply.sendContentLength) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n";
    if (request.method != "HEAD") out += reply.body;
    auto sendAll = [fd](const std::string& bytes) {
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
      }
      return true;
    };
    if (sendAll(out) && reply.tail && request.method != "HEAD") reply.tail(sendAll);
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// An honest range server for `content`, with optional validators.
inline TestHttpReply serveRange(const std::string& content, const TestHttpRequest& req,
                                const std::string& etag = "\"v1\"") {
  TestHttpReply reply;
  if (!etag.empty()) reply.headers.push_back({"ETag", etag});
  const std::string range = req.header("range");
  if (range.rfind("bytes=", 0) != 0) {
    reply.body = content;
    return reply;
  }
  const auto dash = range.find('-');
  const std::size_t start = std::stoull(range.substr(6, dash - 6));
  const std::size_t end = std::min<std::size_t>(std::stoull(range.substr(dash + 1)), content.size() - 1);
  reply.status = 206;
  reply.headers.push_back({"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                                std::to_string(content.size())});
  reply.body = content.substr(start, end - start + 1);
  return reply;
}

}  // namespace nimbrel
