/*
 * Drives the release feed check end to end over real loopback sockets. One helper server answers
 * with a status and body the test sets, the other takes connections and stays silent, so the tests
 * cover good answers, bad answers, time-outs and cancels. Settings built by a helper go into a
 * check, whose run either returns an optional release or throws an error; another helper turns
 * that throw into a kind the tests can compare. The answering server runs on its own thread, so
 * its answer must be set before a check starts.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/update-feed/release_feed_check.h"
#include "app/update-feed/update_feed_error.h"

namespace nimbrel::updatefeed {
namespace {

using namespace std::chrono_literals;

// A feed server on 127.0.0.1 whose answer each test sets.
class FeedServer {
 public:
  // The handler captures this and reads status and body afresh for each request, so one server can
  // serve several cases in turn.
  FeedServer() {
    server_.Get("/feed.json", [this](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, "application/json");
    });
    // Bound here rather than on the thread, so url() already has the port the system picked when
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost and the join would wait for ever.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FeedServer() {
    // The stop must come before the join: the thread sits in listen_after_bind() until the server
    // is stopped.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed.json"; }

  // The server's thread reads these two without a lock, so a test changes them only between
  // checks, never while one runs.
  int status = 200;
  std::string body;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A port that takes connections (the kernel completes them) and never says a word.
class SilentServer {
 public:
  SilentServer() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(socket_, 4);
  }
  ~SilentServer() { ::close(socket_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed.json"; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

std::string feedWith(const std::string& version) {
  return R"({"releases": [{"version": ")" + version + R"(", "url": "https://example.test/releases/)" +
         version + R"("}]})";
}

ReleaseFeedCheckSettings settingsFor(std::string url, std::string appVersion = "1.4.0") {
  ReleaseFeedCheckSettings settings;
  settings.feedURL = std::move(url);
  settings.appVersion = std::move(appVersion);
  return settings;
}

// The kind of error a run ends in, or none when it returns, with or without a release. Any other
// exception passes through and fails the test.
std::optional<UpdateFeedError::Kind> failureOf(const ReleaseFeedCheckSettings& settings) {
  try {
    ReleaseFeedCheck(settings).run();
  } catch (const UpdateFeedError& error) {
    return error.kind();
  }
  return std::nullopt;
}

// The app is at 1.4.0. The same version is not offered, and 1.10.0 is, because 10 is compared with
// 4 as a number; as text "1.10.0" would sort before "1.4.0".
TEST(ReleaseFeedCheck, AnswersANewerReleaseOnlyWhenTheFeedHasOne) {
  FeedServer server;
  struct Case {
    const char* feedVersion;
    bool offered;
  };
  for (const Case& c : std::initializer_list<Case>{{"1.3.9", false}, {"1.4.0", false}, {"1.4.1", true},
                                                   {"1.10.0", true}}) {
    server.body = feedWith(c.feedVersion);
    const std::optional<Release> release = ReleaseFeedCheck(settingsFor(server.url())).run();
    EXPECT_EQ(release.has_value(), c.offered) << c.feedVersion;
    if (release) {
      EXPECT_EQ(release->versionText, c.feedVersion);
      EXPECT_EQ(release->pageURL, std::string("https://example.test/releases/") + c.feedVersion);
    }
  }
}

// The app gives the check its opener's rule: a release whose page the opener would refuse is
// passed over and the newest one it would open is offered.
TEST(ReleaseFeedCheck, AReleaseWhosePageTheRuleRefusesIsPassedOver) {
  FeedServer server;
  server.body = R"({"releases": [
      {"version": "2.0.0", "url": "https://refused.test/2.0.0"},
      {"version": "1.9.0", "url": "https://example.test/1.9.0"},
      {"version": "1.5.0", "url": "https://example.test/1.5.0"}]})";
  ReleaseFeedCheckSettings settings = settingsFor(server.url());
  std::vector<std::string> asked;
  settings.mayOfferPage = [&asked](const std::string& page) {
    asked.push_back(page);
    return page.find("refused") == std::string::npos;
  };
  const std::optional<Release> release = ReleaseFeedCheck(settings).run();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->versionText, "1.9.0");
  // The rule is asked about 1.5.0 too, although 1.9.0 is already good enough: refused pages are
  // dropped from the whole list, not just until one passes.
  EXPECT_EQ(asked.size(), 3u);

  // With every page refused the run returns no release; it does not throw.
  settings.mayOfferPage = [](const std::string&) { return false; };
  EXPECT_FALSE(ReleaseFeedCheck(settings).run().has_value());
  // Without a rule nothing is filtered, so the release refused above is now the newest.
  settings.mayOfferPage = nullptr;
  EXPECT_EQ(ReleaseFeedCheck(settings).run()->versionText, "2.0.0");
}

// The cut feed ends inside the version string, after "2.0. The 404 carries a perfectly good feed,
// which shows that the status decides before the body is read as one.
TEST(ReleaseFeedCheck, EveryBadAnswerIsAnErrorOfItsKind) {
  FeedServer server;
  using Kind = UpdateFeedError::Kind;
  struct Case {
    const char* what;
    int status;
    std::string body;
    Kind kind;
  };
  // Spaces after a JSON document are harmless, so only the length of this answer, 1 048 576 bytes
  // plus the feed, can be what is refused.
  const std::string padding(1024 * 1024, ' ');
  for (const Case& c : std::initializer_list<Case>{
           {"HTML", 200, "<html><body>Moved</body></html>", Kind::malformed},
           {"cut short", 200, feedWith("2.0.0").substr(0, 30), Kind::malformed},
           {"empty", 200, "", Kind::malformed},
           {"a feed past 1 MB", 200, feedWith("2.0.0") + padding, Kind::tooLarge},
           {"not found", 404, feedWith("2.0.0"), Kind::badStatus},
           {"server error", 500, "", Kind::badStatus}}) {
    server.status = c.status;
    server.body = c.body;
    EXPECT_EQ(failureOf(settingsFor(server.url())), c.kind) << c.what;
  }
}

TEST(ReleaseFeedCheck, AServerThatNeverAnswersEndsInATimeOut) {
  SilentServer server;
  ReleaseFeedCheckSettings settings = settingsFor(server.url());
  // Short, to keep the test quick. The connection itself succeeds, so it is the wait for an answer
  // that runs out.
  settings.idleTimeout = 100ms;
  EXPECT_EQ(failureOf(settings), UpdateFeedError::Kind::timedOut);
}

TEST(ReleaseFeedCheck, NothingIsFetchedFromAnAddressOrForAVersionItCannotUse) {
  FeedServer server;
  using Kind = UpdateFeedError::Kind;
  for (const char* address : {"", "feed.json", "file:///etc/hostname", "ftp://127.0.0.1/feed.json",
                              "javascript:alert(1)"}) {
    EXPECT_EQ(failureOf(settingsFor(address)), Kind::unsupportedAddress) << address;
  }
  // The address is good here, so the failure can only come from the app's version.
  EXPECT_EQ(failureOf(settingsFor(server.url(), "development")), Kind::unreadableAppVersion);
}

TEST(ReleaseFeedCheck, ACancelFromAnotherThreadEndsTheCheckAsCancelled) {
  // The server never answers and the time-out is long: only the cancel can end the check.
  SilentServer server;
  // The first pass checks that a cancel made before run() is not forgotten. In the second the
  // cancel races the new thread and may land just before the run or within it; both must end the
  // same way.
  for (bool cancelFirst : {true, false}) {
    ReleaseFeedCheck check(settingsFor(server.url()));
    // Written by the worker and read only after the join, which orders the two without a lock.
    std::optional<UpdateFeedError::Kind> failure;
    if (cancelFirst) check.cancel();
    std::thread worker([&] {
      try {
        check.run();
      } catch (const UpdateFeedError& error) {
        failure = error.kind();
      }
    });
    // In the first pass this is a second cancel of the same check, and it must change nothing.
    check.cancel();
    worker.join();
    EXPECT_EQ(failure, UpdateFeedError::Kind::cancelled) << (cancelFirst ? "before the run" : "during it");
  }
}

}  // namespace
}  // namespace nimbrel::updatefeed
