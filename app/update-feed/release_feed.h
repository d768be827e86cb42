// The release feed: a small JSON document that lists the app's releases (format in README.md).
// Entries this reader cannot use (no version it understands, a page that is not http or https)
// are passed over, so one bad entry does not hide the others; a document that is no feed at all
// is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/update-feed/release_version.h"

namespace nimbrel::updatefeed {

struct Release {
  std::string versionText;  // as the feed writes it
  ReleaseVersion version;
  std::string pageURL;  // where a person gets the release: http or https
};

// Throws UpdateFeedError::malformed for bytes that are not a feed.
std::vector<Release> parseReleaseFeed(std::span<const std::uint8_t> bytes);

// The newest of `releases` that is newer than `current`, if any. A pre-release is offered only to
// a build that is itself a pre-release: people on a release stay on releases.
std::optional<Release> newestReleaseAfter(const std::vector<Release>& releases, const ReleaseVersion& current);

}  // namespace nimbrel::updatefeed
