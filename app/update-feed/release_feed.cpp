#include "app/update-feed/release_feed.h"

#include <nlohmann/json.hpp>

#include "app/platform/http/url_parts.h"
#include "app/update-feed/update_feed_error.h"

namespace nimbrel::updatefeed {
namespace {

using Json = nlohmann::json;

// The deepest value the format has is a release's field (document, "releases", release, field);
// anything nested deeper is dropped while parsing, so a document of nested brackets builds
// nothing.
constexpr int kDeepestUsefulDepth = 3;

std::optional<std::string> stringMember(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The address of a web page with its scheme in lower case ("HTTPS://x" is "https://x"); none for
// anything else.
std::optional<std::string> webPage(const std::string& url) {
  const std::optional<UrlParts> parts = splitUrl(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
    return std::nullopt;
  }
  // The scheme as written must be the one parsed, so only its case changes.
  if (urlScheme(url) != parts->scheme) return std::nullopt;
  return parts->scheme + url.substr(parts->scheme.size());
}

}  // namespace

std::vector<Release> parseReleaseFeed(std::span<const std::uint8_t> bytes) {
  const Json::parser_callback_t keepShallow = [](int depth, Json::parse_event_t, Json&) {
    return depth <= kDeepestUsefulDepth;
  };
  const Json document = Json::parse(bytes.begin(), bytes.end(), keepShallow, /*allow_exceptions=*/false);
  if (document.is_discarded()) throw UpdateFeedError::malformed("it is not JSON");
  if (!document.is_object()) throw UpdateFeedError::malformed("it is not a JSON object");
  const auto list = document.find("releases");
  if (list == document.end() || !list->is_array()) {
    throw UpdateFeedError::malformed("it has no \"releases\" list");
  }
  std::vector<Release> releases;
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    const std::optional<std::string> versionText = stringMember(entry, "version");
    const std::optional<std::string> url = stringMember(entry, "url");
    std::optional<std::string> pageURL = url ? webPage(*url) : std::nullopt;
    if (!versionText || !pageURL) continue;
    std::optional<ReleaseVersion> version = parseReleaseVersion(*versionText);
    if (!version) continue;
    releases.push_back({*versionText, std::move(*version), *pageURL});
  }
  return releases;
}

std::optional<Release> newestReleaseAfter(const std::vector<Release>& releases, const ReleaseVersion& current) {
  const Release* newest = nullptr;
  for (const Release& release : releases) {
    if (release.version.isPreRelease() && !current.isPreRelease()) continue;
    if (compareReleaseVersions(release.version, current) <= 0) continue;
    if (!newest || compareReleaseVersions(release.version, newest->version) > 0) newest = &release;
  }
  if (!newest) return std::nullopt;
  return *newest;
}

}  // namespace nimbrel::updatefeed
