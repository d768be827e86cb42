/*
 * Validates the settings and builds the HTTP request during construction, so a bad version or
 * address throws before a transfer exists. The run then performs that transfer, turns its failures
 * into feed errors, and passes the body through parsing, page filtering and version comparison.
 */
#include "app/update-feed/release_feed_check.h"

#include <vector>

#include "app/platform/http/url_parts.h"
#include "app/update-feed/update_feed_error.h"

namespace nimbrel::updatefeed {
namespace {

ReleaseVersion checkedAppVersion(const std::string& text) {
  std::optional<ReleaseVersion> version = parseReleaseVersion(text);
  if (!version) throw UpdateFeedError::unreadableAppVersion(text);
  return *version;
}

HttpRequest feedRequest(const ReleaseFeedCheckSettings& settings) {
  const std::optional<UrlParts> parts = splitUrl(settings.feedURL);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
    throw UpdateFeedError::unsupportedAddress(settings.feedURL);
  }
  HttpRequest request;
  request.url = settings.feedURL;
  request.headers = {{"Accept", "application/json"}};
  request.idleTimeout = settings.idleTimeout;
  request.deadline = settings.deadline;
  request.maxBodyBytes = settings.maxFeedBytes;
  return request;
}

}  // namespace

// Members initialize in declaration order, so when both version and address are bad, the version
// error is the one thrown.
ReleaseFeedCheck::ReleaseFeedCheck(ReleaseFeedCheckSettings settings)
    : appVersion_(checkedAppVersion(settings.appVersion)),
      maxFeedBytes_(settings.maxFeedBytes),
      mayOfferPage_(settings.mayOfferPage),
      transfer_(feedRequest(settings)) {}

std::optional<Release> ReleaseFeedCheck::run() {
  HttpResponse response;
  try {
    response = transfer_.perform();
  } catch (const PlatformError& error) {
    switch (error.code()) {
      case kHttpErrorCancelled: throw UpdateFeedError::cancelled();
      case kHttpErrorTimedOut: throw UpdateFeedError::timedOut();
      case kHttpErrorBodyTooLarge: throw UpdateFeedError::tooLarge(maxFeedBytes_);
      default: throw UpdateFeedError::transport(error.what());
    }
  }
  // Checked before parsing, so a 404 with an HTML body reports its status, not malformed JSON.
  if (response.status < 200 || response.status >= 300) throw UpdateFeedError::badStatus(response.status);
  std::vector<Release> releases = parseReleaseFeed(response.body);
  // Filter before choosing: at 1.0, with 1.2 refused and 1.1 allowed, this answers 1.1; filtering
  // afterwards would answer none. Calling an empty std::function would throw.
  if (mayOfferPage_) {
    std::erase_if(releases, [this](const Release& release) { return !mayOfferPage_(release.pageURL); });
  }
  return newestReleaseAfter(releases, appVersion_);
}

}  // namespace nimbrel::updatefeed
