// libFuzzer target for the release feed: any bytes give releases or an UpdateFeedError, never a
// crash, and every release read has a version and a web page.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/update-feed/release_feed.h"
#include "app/update-feed/update_feed_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel::updatefeed;
  try {
    const std::vector<Release> releases = parseReleaseFeed(std::span<const std::uint8_t>(data, size));
    const ReleaseVersion current = *parseReleaseVersion("1.0.0");
    const std::optional<Release> newest = newestReleaseAfter(releases, current);
    if (newest && compareReleaseVersions(newest->version, current) <= 0) __builtin_trap();
    for (const Release& release : releases) {
      if (release.pageURL.rfind("http", 0) != 0) __builtin_trap();
    }
  } catch (const UpdateFeedError&) {
  }
  return 0;
}
