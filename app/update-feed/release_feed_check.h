// One check of the release feed: fetch it with the app's HTTP client, bounded in time and size,
// and answer the newest release after this build's version. Blocking; run it off the UI thread.
// `cancel()` may come from any thread and ends a running check at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/platform/http/http_client.h"
#include "app/update-feed/release_feed.h"

namespace nimbrel::updatefeed {

struct ReleaseFeedCheckSettings {
  std::string feedURL;
  std::string appVersion;
  // A server that stops sending for this long, or a whole transfer longer than the deadline,
  // ends the check; a feed is a few kilobytes.
  std::chrono::milliseconds idleTimeout{20000};
  std::chrono::milliseconds deadline{60000};
  std::uint64_t maxFeedBytes = 1024 * 1024;
  // Whether a release's page may be offered: an entry whose page this refuses is passed over, as
  // one whose page is not http or https. The app's updater gives the rule of the opener that
  // hands the page to the browser, so no release is offered whose page could not be opened.
  // Empty: every http or https page.
  std::function<bool(const std::string& pageURL)> mayOfferPage;
};

class ReleaseFeedCheck {
 public:
  // Throws UpdateFeedError when the address is not http or https or the app's version is
  // unreadable: no transfer could ever answer then.
  explicit ReleaseFeedCheck(ReleaseFeedCheckSettings settings);
  ReleaseFeedCheck(const ReleaseFeedCheck&) = delete;
  ReleaseFeedCheck& operator=(const ReleaseFeedCheck&) = delete;

  // The newer release, or none when the app is up to date. Throws UpdateFeedError for every
  // failure. Call once.
  std::optional<Release> run();
  void cancel() { transfer_.cancel(); }

 private:
  ReleaseVersion appVersion_;
  std::uint64_t maxFeedBytes_;
  std::function<bool(const std::string&)> mayOfferPage_;
  HttpTransfer transfer_;
};

}  // namespace nimbrel::updatefeed
