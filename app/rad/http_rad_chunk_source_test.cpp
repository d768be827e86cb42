#include "app/rad/http_rad_chunk_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "app/platform/http/http_client.h"
#include "app/rad/open_rad_source.h"
#include "app/rad/rad_test_expect.h"
#include "app/rad/test_http_server.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string makeContent(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

Bytes slice(const std::string& s, std::size_t offset, std::size_t count) {
  return Bytes(s.begin() + static_cast<std::ptrdiff_t>(offset), s.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

class HttpSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("rad-http-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    options_.cacheBase = base_;
    options_.openTimeout = std::chrono::milliseconds(5000);
    options_.rangeTimeout = std::chrono::milliseconds(5000);
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  HttpRADChunkSourceOptions options_;
  const std::string content_ = makeContent(5000);
};

TEST_F(HttpSourceTest, OpensByHeadReadsRangesAndCachesInMemoryAndOnDisk) {
  TestHttpServer server([&](const TestHttpRequest& r) { return serveRange(content_, r); });
  auto source = HttpRADChunkSource::open(server.url("/scene.rad#radCacheKey=k1"), options_);
  EXPECT_EQ(source->length(), 5000);
  EXPECT_EQ(source->url(), server.url("/scene.rad"));
  EXPECT_EQ(server.requestCount(), 1);  // the HEAD
  EXPECT_EQ(source->read(1024, 100), slice(content_, 1024, 100));
  EXPECT_EQ(source->read(4900, 100), slice(content_, 4900, 100));
  EXPECT_EQ(source->read(1024, 100), slice(content_, 1024, 100));
  EXPECT_TRUE(source->read(10, 0).empty());
  EXPECT_EQ(server.requestCount(), 3);
  EXPECT_TRUE(failsWithRAD([&] { source->read(4901, 100); }, 73, "RAD: range out of bounds"));
  ASSERT_FALSE(source->cacheDir().empty());
  EXPECT_TRUE(fs::exists(source->cacheDir() / "1024-100.bin"));
  EXPECT_EQ(fs::file_size(source->cacheDir() / "1024-100.bin"), 100u);
  EXPECT_EQ(source->cacheDir().parent_path().parent_path(), base_ / "RADRangeCache");

  // A new source for the same version finds the blocks on disk.
  auto again = HttpRADChunkSource::open(server.url("/scene.rad#radCacheKey=k1"), options_);
  EXPECT_EQ(again->cacheDir(), source->cacheDir());
  const int before = server.requestCount();
  EXPECT_EQ(again->cachedRange(1024, 100), slice(content_, 1024, 100));
  EXPECT_EQ(again->read(4900, 100), slice(content_, 4900, 100));
  EXPECT_EQ(server.requestCount(), before);

  // A damaged block file is ignored, fetched again and replaced.
  std::ofstream(again->cacheDir() / "0-10.bin", std::ios::binary) << "short";
  EXPECT_EQ(again->read(0, 10), slice(content_, 0, 10));
  EXPECT_EQ(fs::file_size(again->cacheDir() / "0-10.bin"), 10u);
}

TEST_F(HttpSourceTest, ValidatorsNameTheVersionFolder) {
  std::string etag = "\"v1\"";
  TestHttpServer server([&](const TestHttpRequest& r) { return serveRange(content_, r, etag); });
  const fs::path first = HttpRADChunkSource::open(server.url("/a.rad"), options_)->cacheDir();
  etag = "\"v2\"";
  const fs::path second = HttpRADChunkSource::open(server.url("/a.rad"), options_)->cacheDir();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), second.parent_path());
  // Without ETag or Last-Modified no disk cache is used at all.
  etag = "";
  auto bare = HttpRADChunkSource::open(server.url("/a.rad"), options_);
  EXPECT_TRUE(bare->cacheDir().empty());
  EXPECT_EQ(bare->read(0, 64), slice(content_, 0, 64));
  EXPECT_EQ(bare->read(0, 64), slice(content_, 0, 64));  // from memory
}

TEST_F(HttpSourceTest, CacheFolderNamesCarryTheOriginAndOnlyDigests) {
  const fs::path a = radRangeCacheFolder(base_, "http://a.example:80", "shared", "e|l|1");
  const fs::path b = radRangeCacheFolder(base_, "http://b.example:80", "shared", "e|l|1");
  const fs::path c = radRangeCacheFolder(base_, "http://a.example:8080", "shared", "e|l|1");
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  const fs::path evil = radRangeCacheFolder(base_, "http://a.example:80", "../../../etc", "../x");
  EXPECT_EQ(evil.parent_path().parent_path(), base_ / "RADRangeCache");
  EXPECT_EQ(evil.filename().string().size(), 64u);
  EXPECT_EQ(evil.parent_path().filename().string().size(), 64u);
}

TEST_F(HttpSourceTest, OpenFallbackTable) {
  struct Case {
    const char* name;
    std::string contentRange;  // of the one-byte probe; empty: absent
    int code;                  // 0: opens with length 5000
  };
  const Case cases[] = {
      {"bytes 0-0/5000", "bytes 0-0/5000", 0},
      {"bytes */5000", "bytes */5000", 0},
      {"no Content-Range", "", 76},
      {"unknown total", "bytes 0-0/*", 76},
      {"zero total", "bytes 0-0/0", 76},
  };
  for (const Case& c : cases) {
    TestHttpServer server([&](const TestHttpRequest& r) {
      TestHttpReply reply;
      if (r.method == "HEAD") {
        reply.status = 405;
        reply.sendContentLength = false;
        reply.headers.push_back({"Content-Length", "0"});
        return reply;
      }
      reply.status = 206;
      if (!c.contentRange.empty()) reply.headers.push_back({"Content-Range", c.contentRange});
      reply.body = content_.substr(0, 1);
      return reply;
    });
    if (c.code == 0) {
      EXPECT_EQ(HttpRADChunkSource::open(server.url("/f.rad"), options_)->length(), 5000) << c.name;
    } else {
      EXPECT_TRUE(failsWithRAD([&] { HttpRADChunkSource::open(server.url("/f.rad"), options_); }, c.code,
                               "RAD: missing remote content length")) << c.name;
    }
  }
  // Content-Length values that are no usable length send the open to the fallback.
  for (const char* length : {"0", "abc", " 5000"}) {
    TestHttpServer server([&](const TestHttpRequest& r) {
      TestHttpReply reply;
      if (r.method == "HEAD") {
        reply.sendContentLength = false;
        reply.headers.push_back({"Content-Length", length});
        return reply;
      }
      return serveRange(content_, r);
    });
    EXPECT_EQ(HttpRADChunkSource::open(server.url("/g.rad"), options_)->length(), 5000) << length;
    EXPECT_EQ(server.requestCount(), 2) << length;
  }
}

TEST_F(HttpSourceTest, MisbehavingRangeAnswersTable) {
  struct Case {
    const char* name;
    std::function<TestHttpReply(const TestHttpRequest&)> get;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"404", [&](const TestHttpRequest&) { return TestHttpReply{404, {}, "no", true, {}}; }, 78, "RAD: HTTP 404"},
      {"short 206",
       [&](const TestHttpRequest& r) {
         TestHttpReply reply = serveRange(content_, r);
         reply.body.pop_back();
         return reply;
       },
       74, "RAD: short range read 99 < 100"},
      {"wrong Content-Range",
       [&](const TestHttpRequest&) {
         return TestHttpReply{206, {{"Content-Range", "bytes 0-99/5000"}}, content_.substr(0, 100), true, {}};
       },
       75, "RAD: invalid HTTP response"},
      {"wrong total",
       [&](const TestHttpRequest&) {
         return TestHttpReply{206, {{"Content-Range", "bytes 1000-1099/6000"}}, content_.substr(1000, 100), true, {}};
       },
       75, "RAD: invalid HTTP response"},
      {"missing Content-Range",
       [&](const TestHttpRequest&) { return TestHttpReply{206, {}, content_.substr(1000, 100), true, {}}; }, 75,
       "RAD: invalid HTTP response"},
      {"200 too short",
       [&](const TestHttpRequest&) { return TestHttpReply{200, {}, content_.substr(0, 1050), true, {}}; }, 77,
       "RAD: server ignored range request"},
  };
  for (const Case& c : cases) {
    TestHttpServer server([&](const TestHttpRequest& r) {
      if (r.method == "HEAD") return serveRange(content_, r);
      return c.get(r);
    });
    auto source = HttpRADChunkSource::open(server.url("/m.rad"), options_);
    EXPECT_TRUE(failsWithRAD([&] { source->read(1000, 100); }, c.code, c.message)) << c.name;
    EXPECT_FALSE(source->cachedRange(1000, 100)) << c.name;
  }
}

TEST_F(HttpSourceTest, ServerIgnoringRangesIsDownloadedOnce) {
  TestHttpServer server([&](const TestHttpRequest&) {
    return TestHttpReply{200, {{"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}}, content_, true, {}};
  });
  auto source = HttpRADChunkSource::open(server.url("/w.rad"), options_);
  EXPECT_EQ(source->read(100, 50), slice(content_, 100, 50));
  const int afterFirst = server.requestCount();
  EXPECT_EQ(source->read(3000, 500), slice(content_, 3000, 500));
  EXPECT_EQ(source->read(0, 5000), slice(content_, 0, 5000));
  EXPECT_EQ(server.requestCount(), afterFirst);
  // On disk too: a new source serves slices without the network.
  auto again = HttpRADChunkSource::open(server.url("/w.rad"), options_);
  const int opened = server.requestCount();
  EXPECT_EQ(again->read(4000, 1000), slice(content_, 4000, 1000));
  EXPECT_EQ(server.requestCount(), opened);
}

TEST_F(HttpSourceTest, StallTimesOutAndCancelUnblocksAReadWithoutBreakingTheSource) {
  Gate stall, secondArrived;
  std::atomic<bool> hold{true};
  std::atomic<int> gets{0};
  TestHttpServer server([&](const TestHttpRequest& r) {
    if (r.method == "GET" && hold) {
      if (++gets == 2) secondArrived.open();
      EXPECT_TRUE(stall.wait()) << "the test never released the stalled GET";
    }
    return serveRange(content_, r);
  });
  options_.rangeTimeout = std::chrono::milliseconds(200);
  auto source = HttpRADChunkSource::open(server.url("/s.rad"), options_);
  EXPECT_TRUE(failsWith([&] { source->read(0, 10); }, kHttpErrorDomain, kHttpErrorTimedOut, ""));

  options_.rangeTimeout = std::chrono::milliseconds(60000);
  auto patient = HttpRADChunkSource::open(server.url("/s.rad"), options_);
  std::thread reader([&] {
    EXPECT_TRUE(failsWith([&] { patient->read(10, 10); }, kHttpErrorDomain, kHttpErrorCancelled, "HTTP: cancelled"));
  });
  EXPECT_TRUE(secondArrived.wait()) << "the patient read's GET never reached the server";
  patient->cancel();
  reader.join();
  hold = false;
  stall.open();
  EXPECT_EQ(patient->read(10, 10), slice(content_, 10, 10));
}

// A correct 206 header followed by a body that never ends, and a server that ignores the range
// and sends "the file" for ever: each read stops at what it could use instead of growing memory.
TEST_F(HttpSourceTest, EndlessBodiesAreCutAtWhatWasAsked) {
  std::atomic<std::uint64_t> streamed{0};
  auto endless = [&](const std::function<bool(const std::string&)>& send) {
    const std::string block(64 << 10, 'x');
    // Bounded on the server side too: 64 MiB is far past any bound the client sets here.
    for (int i = 0; i < 1024 && send(block); ++i) streamed += block.size();
  };
  TestHttpServer server([&](const TestHttpRequest& r) {
    TestHttpReply reply = serveRange(content_, r);
    if (r.method == "GET" && r.header("range") != "bytes=0-0") {
      reply.sendContentLength = false;
      reply.tail = endless;
    }
    return reply;
  });
  auto source = HttpRADChunkSource::open(server.url("/e.rad"), options_);
  EXPECT_TRUE(failsWith([&] { source->read(0, 1000); }, kHttpErrorDomain, kHttpErrorBodyTooLarge,
                        "HTTP: the response body is longer than the " + std::to_string(content_.size()) +
                            " bytes expected"));
  EXPECT_LT(streamed.load(), std::uint64_t{32} << 20);
}

// A body that goes on for as long as the client listens: a byte at a time without a length, each
// soon after the last, so it never ends and is never idle; only the client's giving up ends it.
// Should the client never give up, it stops by itself (a test server's reply must end within
// kTestWaitBound), and the read then ends in some other way than its deadline.
void dripBody(TestHttpReply& reply) {
  reply.body.clear();
  reply.sendContentLength = false;
  reply.tail = [](const std::function<bool(const std::string&)>& send) {
    const auto stop = std::chrono::steady_clock::now() + kTestWaitBound / 2;
    while (std::chrono::steady_clock::now() < stop && send("x")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
}

// A range server whose every GET but the open's one-byte probe drips.
TestHttpServer::Handler drippingRanges(const std::string& content) {
  return [&content](const TestHttpRequest& r) {
    TestHttpReply reply = serveRange(content, r);
    if (r.method == "GET" && r.header("range") != "bytes=0-0") dripBody(reply);
    return reply;
  };
}

const std::string deadlinePassed = "HTTP: the request took longer than its deadline";

// A body that never ends and never pauses long enough for the idle time-out (here out of reach):
// only the request's deadline ends the read, however fast or slow the two sides run.
TEST_F(HttpSourceTest, DrippingBodyEndsAtTheDeadline) {
  TestHttpServer server(drippingRanges(content_));
  options_.rangeTimeout = kTestWaitBound;
  options_.rangeDeadline = std::chrono::milliseconds(300);
  options_.minTransferRate = 1 << 20;
  auto source = HttpRADChunkSource::open(server.url("/d.rad"), options_);
  EXPECT_TRUE(failsWith([&] { source->read(0, 200); }, kHttpErrorDomain, kHttpErrorTimedOut, deadlinePassed));
}

// A server that keeps every request going: the first read waits its deadline out, and that uses
// up the source's time, so later reads fail at once without asking the server, until a cancel
// starts the source afresh and the next read is let through to wait out a deadline of its own.
TEST_F(HttpSourceTest, DrippingServerUsesUpTheSourceAndLaterReadsFailAtOnce) {
  TestHttpServer server(drippingRanges(content_));
  options_.rangeTimeout = kTestWaitBound;
  options_.rangeDeadline = std::chrono::milliseconds(200);
  options_.minTransferRate = 1000;  // 200 bytes: 200 ms more
  auto source = HttpRADChunkSource::open(server.url("/slow.rad"), options_);
  EXPECT_TRUE(failsWith([&] { source->read(0, 200); }, kHttpErrorDomain, kHttpErrorTimedOut, deadlinePassed));
  const std::string tooSlow = "HTTP: the server sends too slowly; the reads took longer than their bytes allow";
  EXPECT_TRUE(failsWith([&] { source->read(200, 200); }, kHttpErrorDomain, kHttpErrorTimedOut, tooSlow));
  EXPECT_TRUE(failsWith([&] { source->read(0, 10); }, kHttpErrorDomain, kHttpErrorTimedOut, tooSlow));
  // The open's HEAD and the first read's GET at most: on a machine slow enough that the first
  // deadline passed before its request went out, the server never saw that one either.
  EXPECT_LE(server.requestCount(), 2);

  source->cancel();
  EXPECT_TRUE(failsWith([&] { source->read(200, 200); }, kHttpErrorDomain, kHttpErrorTimedOut, deadlinePassed));
}

TEST(HttpTransferBudget, GrantsTimeByTheBytes) {
  using namespace std::chrono_literals;
  using Clock = HttpTransferBudget::Clock;
  EXPECT_EQ(timeAtRate(0, 1000), 0ms);
  EXPECT_EQ(timeAtRate(1, 1000), 1ms);
  EXPECT_EQ(timeAtRate(1001, 1000), 1001ms);
  EXPECT_EQ(timeAtRate(1, 3), 334ms);  // rounded up
  EXPECT_EQ(timeAtRate(5, 0), 5000ms);  // a rate of 0 counts as 1
  EXPECT_GT(timeAtRate(UINT64_MAX, 1), 0ms);  // saturates instead of wrapping

  const Clock::time_point t0{};
  // A range's deadline grows with its size.
  HttpTransferBudget budget(10s, 1000);
  EXPECT_EQ(budget.begin(0, t0), 10s);
  budget.end(0, t0);
  EXPECT_EQ(budget.begin(5000, t0), 15s);
  // That read took 15 s for its 5000 bytes: 10 s of grace and 5 s for the bytes, all used up.
  budget.end(5000, t0 + 15s);
  EXPECT_FALSE(budget.begin(1000, t0 + 15s));
  // Time while no read waits is not counted.
  HttpTransferBudget idle(10s, 1000);
  ASSERT_TRUE(idle.begin(1000, t0));
  idle.end(1000, t0 + 4s);  // 4 s used, 11 s granted
  EXPECT_EQ(idle.begin(2000, t0 + 100s), 9s);  // 7 s left of the grace, plus 2 s for its bytes
  idle.end(0, t0 + 107s);
  EXPECT_FALSE(idle.begin(1, t0 + 200s));
  idle.reset(t0 + 200s);
  EXPECT_EQ(idle.begin(1000, t0 + 200s), 11s);
  idle.end(1000, t0 + 201s);

  // Each read that brought its bytes adds its allowance; a failed one does not.
  HttpTransferBudget perRead(10s, 1000, 2s);
  ASSERT_EQ(perRead.begin(1000, t0), 11s);
  perRead.end(1000, t0 + 3s);  // granted 10 + 1 + 2 s
  EXPECT_EQ(perRead.begin(0, t0 + 3s), 10s);
  perRead.end(0, t0 + 13s);  // nothing received: 13 s used of 13 s
  EXPECT_FALSE(perRead.begin(0, t0 + 13s));
  // A server that uses every deadline in full spends the grace on its first read; after that each
  // read is held to the allowance plus its bytes' time.
  HttpTransferBudget dripped(10s, 1000, 2s);
  ASSERT_EQ(dripped.begin(1000, t0), 11s);
  dripped.end(1000, t0 + 11s);
  EXPECT_EQ(dripped.begin(1000, t0 + 11s), 3s);
  dripped.end(1000, t0 + 14s);
  EXPECT_EQ(dripped.begin(1000, t0 + 14s), 3s);
  dripped.end(0, t0 + 17s);  // this one brought nothing
  EXPECT_FALSE(dripped.begin(1000, t0 + 17s));

  // Reads that wait together use the time once.
  HttpTransferBudget together(10s, 1000);
  ASSERT_TRUE(together.begin(0, t0));
  ASSERT_TRUE(together.begin(0, t0 + 1s));
  together.end(0, t0 + 6s);
  together.end(0, t0 + 8s);  // 8 s of waiting, not 13
  EXPECT_EQ(together.begin(0, t0 + 8s), 2s);
}

TEST_F(HttpSourceTest, PrefetchKeepsAtMostSixInFlight) {
  Gate release;
  TestHttpServer server([&](const TestHttpRequest& r) {
    if (r.method == "GET") {
      EXPECT_TRUE(release.wait()) << "the test never released the prefetches";
    }
    return serveRange(content_, r);
  });
  auto source = HttpRADChunkSource::open(server.url("/p.rad"), options_);
  for (int i = 0; i < 8; ++i) source->prefetch(i * 100, 100);
  EXPECT_EQ(source->inFlightCount(), 6u);
  source->prefetch(0, 100);     // already in flight
  source->prefetch(0, 0);       // nothing to fetch
  source->prefetch(4990, 100);  // beyond the end
  EXPECT_EQ(source->inFlightCount(), 6u);
  release.open();
  ASSERT_TRUE(waitUntil([&] { return source->inFlightCount() == 0; }))
      << source->inFlightCount() << " prefetches still in flight";
  // The prefetched blocks are cached once their transfers end.
  for (int i = 0; i < 6; ++i) {
    std::optional<Bytes> cached;
    ASSERT_TRUE(waitUntil([&] { return (cached = source->cachedRange(i * 100, 100)).has_value(); }))
        << "prefetched block " << i << " (bytes " << i * 100 << "-" << i * 100 + 99 << ") never reached the cache";
    EXPECT_EQ(*cached, slice(content_, static_cast<std::size_t>(i) * 100, 100));
  }
  EXPECT_FALSE(source->cachedRange(700, 100));
}

TEST_F(HttpSourceTest, DiskCacheIsTrimmedOldestFirstWhenASourceOpens) {
  const fs::path old = base_ / "RADRangeCache" / "a" / "b";
  fs::create_directories(old);
  for (int i = 0; i < 4; ++i) {
    const fs::path p = old / (std::to_string(i) + "-1000.bin");
    std::ofstream(p, std::ios::binary) << std::string(1000, 'x');
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
  }
  options_.diskCacheBytes = 2500;
  TestHttpServer server([&](const TestHttpRequest& r) { return serveRange(content_, r); });
  HttpRADChunkSource::open(server.url("/t.rad"), options_);
  EXPECT_FALSE(fs::exists(old / "0-1000.bin"));
  EXPECT_FALSE(fs::exists(old / "1-1000.bin"));
  EXPECT_TRUE(fs::exists(old / "2-1000.bin"));
  EXPECT_TRUE(fs::exists(old / "3-1000.bin"));
}

TEST_F(HttpSourceTest, OpenRADSourceTakesHttpInAnyLetterCase) {
  TestHttpServer server([&](const TestHttpRequest& r) { return serveRange(content_, r); });
  std::string url = server.url("/u.rad");
  url.replace(0, 4, "HTTP");
  const auto source = openRADSource(url, options_);
  EXPECT_EQ(source->length(), 5000);
  EXPECT_TRUE(dynamic_cast<HttpRADChunkSource*>(source.get()));
}

TEST(RangeMemoryCache, BoundsEntriesAndBytes) {
  RangeMemoryCache cache(2, 100);
  auto block = [](std::size_t n) { return std::make_shared<const Bytes>(n, 1); };
  cache.put("a", block(10));
  cache.put("b", block(10));
  cache.get("a");
  cache.put("c", block(10));  // evicts b, the least recently used
  EXPECT_TRUE(cache.get("a"));
  EXPECT_FALSE(cache.get("b"));
  cache.put("big", block(101));  // larger than the byte bound: never kept
  EXPECT_FALSE(cache.get("big"));
  cache.put("d", block(95));  // pushes the byte total past 100
  EXPECT_LE(cache.byteCount(), 100u);
  EXPECT_TRUE(cache.get("d"));
}

TEST(ParseDecimal, Table) {
  EXPECT_EQ(parseDecimalInt64("5000"), 5000);
  EXPECT_EQ(parseDecimalInt64("+7"), 7);
  EXPECT_EQ(parseDecimalInt64("-7"), -7);
  EXPECT_EQ(parseDecimalInt64("9223372036854775807"), INT64_MAX);
  EXPECT_FALSE(parseDecimalInt64("9223372036854775808"));
  EXPECT_FALSE(parseDecimalInt64(" 1"));
  EXPECT_FALSE(parseDecimalInt64(""));
  EXPECT_FALSE(parseDecimalInt64("+"));
  EXPECT_FALSE(parseDecimalInt64("1a"));
}

}  // namespace
}  // namespace nimbrel
