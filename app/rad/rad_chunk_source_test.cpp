#include "app/rad/rad_chunk_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/rad/open_rad_source.h"
#include "app/rad/rad_test_expect.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

class LocalSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rad-local-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir_;
};

TEST_F(LocalSourceTest, ReadContract) {
  const fs::path empty = write("empty.rad", "");
  LocalFileRADChunkSource emptySource(empty.string());
  EXPECT_EQ(emptySource.length(), 0);
  EXPECT_TRUE(emptySource.read(0, 0).empty());

  const fs::path p = write("a.rad", "0123456789abcdefghij");
  LocalFileRADChunkSource source(p.string());
  EXPECT_EQ(source.length(), 20);
  const auto tail = source.read(15, 5);
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "fghij");
  // A lambda takes the range by name, not as a structured binding: clang 14 cannot capture those.
  for (const auto& range : {std::pair<std::int64_t, std::int64_t>{15, 6}, {-1, 2}, {0, -1}, {INT64_MAX, 1}}) {
    const std::int64_t offset = range.first, count = range.second;
    EXPECT_TRUE(failsWithRAD([&] { source.read(offset, count); }, 73, "RAD: range out of bounds")) << offset << "+" << count;
  }
  source.cancel();
  source.cancel();
  // The file shrinks after the open: a read past its new end is short.
  fs::resize_file(p, 10);
  EXPECT_TRUE(failsWithRAD([&] { source.read(0, 20); }, 74, "RAD: short read 10 < 20"));
  EXPECT_EQ(source.read(0, 10).size(), 10u);  // still usable
  EXPECT_TRUE(failsWith([&] { LocalFileRADChunkSource missing((dir_ / "missing.rad").string()); }, "POSIX", ENOENT, ""));
}

// A FIFO with no writer is refused at once, by the local source and by the URL chooser, where a
// plain open would wait for a writer for ever.
TEST_F(LocalSourceTest, FifoIsRefusedWithoutWaiting) {
  const fs::path fifo = dir_ / "pipe.rad";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(failsWith([&] { LocalFileRADChunkSource source(fifo.string()); }, "POSIX", EINVAL,
                        fifo.string() + ": not a regular file"));
  EXPECT_TRUE(failsWith([&] { openRADSource("file://" + fifo.string()); }, "POSIX", EINVAL, fifo.string() + ": not a regular file"));
  EXPECT_TRUE(failsWith([&] { LocalFileRADChunkSource source(dir_.string()); }, "POSIX", EISDIR, ""));
}

TEST_F(LocalSourceTest, OpenRADSourceChoosesBySchemes) {
  const fs::path p = write("b c.rad", "RAD0");
  const auto source = openRADSource("file://" + (dir_ / "b%20c.rad").string() + "#radCacheKey=x");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->length(), 4);
  for (const char* url : {"ftp://example.invalid/a.rad", "relative/a.rad", "/abs/a.rad", "mailto:x"}) {
    EXPECT_TRUE(failsWithRAD([&] { openRADSource(url); }, 79, "RAD: unsupported URL scheme")) << url;
  }
}

TEST(RADCacheNames, CacheKeyFromFragmentTable) {
  struct Case { const char* url; std::optional<std::string> key; };
  const Case cases[] = {
      {"https://h/a.rad#radCacheKey=abc", "abc"},
      {"https://h/a.rad#radCacheKey=a%2520b", "a b"},      // escapes undone twice
      {"https://h/a.rad#radCacheKey=x%25zz", "x%zz"},      // second pass invalid: kept
      {"https://h/a.rad#radCacheKey=", ""},                // empty key is a key
      {"https://h/a.rad#v=1&radCacheKey=abc", std::nullopt},
      {"https://h/a.rad#RADCACHEKEY=abc", std::nullopt},
      {"https://h/a.rad", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cacheKeyFromFragment(c.url), c.key) << c.url;
}

TEST(RADCacheNames, Sha256HexIsLowerCaseHex) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace nimbrel
