/*
 * Feeds JSON text to the parser and checks which entries survive, which documents are refused, and
 * which release is offered to a given app version. Text goes through a small parse helper; a
 * second helper adds the choice of the newest release and flattens it to one string. A document
 * that is no feed throws, while an unusable entry within a good feed is just left out.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/update-feed/release_feed.h"
#include "app/update-feed/update_feed_error.h"

namespace nimbrel::updatefeed {
namespace {

std::vector<Release> parse(const std::string& text) {
  return parseReleaseFeed({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Joins version and page with a space, so one comparison checks both. The current version is
// dereferenced unchecked and must be one that parses.
std::optional<std::string> newestAfter(const std::string& feed, const char* current) {
  const std::optional<Release> release = newestReleaseAfter(parse(feed), *parseReleaseVersion(current));
  if (!release) return std::nullopt;
  return release->versionText + " " + release->pageURL;
}

// A missing list, a list of the wrong type and text after the closing brace all count, not only
// broken JSON.
TEST(ReleaseFeed, DocumentsThatAreNoFeedAreMalformed) {
  for (const char* text : {"", "   ", "<rss version=\"2.0\"></rss>", "[]", "\"releases\"", "{}",
                           "{\"releases\": {}}", "{\"releases\": \"1.2.0\"}", "{\"releases\": [",
                           "{\"releases\": []} trailing", "\xff\xfe{}"}) {
    try {
      parse(text);
      // Reached only when parse() returned, which is the failure here.
      ADD_FAILURE() << "read as a feed: " << text;
    } catch (const UpdateFeedError& error) {
      EXPECT_EQ(error.kind(), UpdateFeedError::Kind::malformed) << text;
    }
  }
}

TEST(ReleaseFeed, PassesOverEntriesItCannotUse) {
  // The json delimiter is needed: alert(1) is followed by a quote, and that pair would end a plain
  // raw string.
  const std::string feed = R"json({
    "title": "Nimbrel Studio releases",
    "releases": [
      {"version": "9.0.0", "url": "javascript:alert(1)"},
      {"version": "8.0.0", "url": "file:///etc/passwd"},
      {"version": "7.0.0"},
      {"version": 7, "url": "https://example.test/7"},
      {"version": "next", "url": "https://example.test/next"},
      {"version": "6.0.0", "url": "https://"},
      "6.5.0",
      [{"version": "6.6.0", "url": "https://example.test/nested"}],
      {"version": "1.4.0", "url": "https://example.test/releases/1.4.0", "notes": {"deep": [1, [2]]}},
      {"version": "v1.3.1", "url": "http://example.test/releases/1.3.1"},
      {"version": "1.3.2", "url": "htTPs://example.test/Releases/1.3.2"}
    ]
  })json";
  const std::vector<Release> releases = parse(feed);
  // Three of the eleven entries are usable, and they keep the feed's order. An assert, because the
  // lines below index into the list.
  ASSERT_EQ(releases.size(), 3u);
  EXPECT_EQ(releases[0].pageURL, "https://example.test/releases/1.4.0");
  EXPECT_EQ(releases[1].versionText, "v1.3.1");
  // A scheme's case does not matter; the page kept has it in lower case, as every reader expects.
  EXPECT_EQ(releases[2].pageURL, "https://example.test/Releases/1.3.2");
  // A feed without releases is still a feed, so this gives an empty list and no error.
  EXPECT_TRUE(parse(R"({"releases": []})").empty());
  EXPECT_EQ(parse("\xef\xbb\xbf{\"releases\": []}").size(), 0u) << "a byte-order mark is fine";
}

// An app at 1.10.0 is offered nothing, although 2.0.0-beta.1 orders after it. At 1.10.0-rc.1 both
// 1.10.0 and the beta are later, and the higher of the two wins.
TEST(ReleaseFeed, OffersTheNewestReleaseAfterTheAppsVersion) {
  // Unordered on purpose: feeds list newest first, oldest first, or anyhow.
  const std::string feed = R"json({"releases": [
    {"version": "1.9.2", "url": "https://example.test/1.9.2"},
    {"version": "1.10.0", "url": "https://example.test/1.10.0"},
    {"version": "2.0.0-beta.1", "url": "https://example.test/2.0.0-beta.1"},
    {"version": "1.2.0", "url": "https://example.test/1.2.0"}
  ]})json";
  struct Case {
    const char* current;
    std::optional<std::string> offered;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0.1.0", "1.10.0 https://example.test/1.10.0"},
           {"1.9.2", "1.10.0 https://example.test/1.10.0"},
           {"1.10.0", std::nullopt},
           {"1.10.0+local", std::nullopt},
           {"1.11.0", std::nullopt},
           // A pre-release build hears of later pre-releases; a release build never does.
           {"1.10.1-alpha", "2.0.0-beta.1 https://example.test/2.0.0-beta.1"},
           {"2.0.0-beta.1", std::nullopt},
           {"1.10.0-rc.1", "2.0.0-beta.1 https://example.test/2.0.0-beta.1"}}) {
    EXPECT_EQ(newestAfter(feed, c.current), c.offered) << c.current;
  }
}

TEST(ReleaseFeed, NestingWithoutEndBuildsNothing) {
  // 200 000 brackets deep inside a release: dropped while parsing, the release still read.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::vector<Release> releases =
      parse(R"({"releases": [{"version": "1.0.0", "url": "https://example.test/1", "x": )" + deep + "}]}");
  ASSERT_EQ(releases.size(), 1u);
  // The same depth without closing brackets is a broken document and must end in the error, not a
  // crash.
  EXPECT_THROW(parse(std::string(200000, '[')), UpdateFeedError);
}

}  // namespace
}  // namespace nimbrel::updatefeed
