// Release versions as update feeds write them: MAJOR.MINOR.PATCH with an optional pre-release
// ("-beta.2") and build metadata ("+abc"), ordered the semantic-versioning way (1.10.0 after
// 1.9.2, 2.0.0-rc.1 before 2.0.0, build metadata ignored). Feeds in the wild also write "v1.2" or
// "1.2": a leading "v" is taken and missing components count as 0. Anything else is no version.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::updatefeed {

struct ReleaseVersion {
  // Digits only, without leading zeros ("0" for zero), so numbers of any length compare exactly.
  std::string major = "0";
  std::string minor = "0";
  std::string patch = "0";
  std::vector<std::string> preRelease;  // empty for a release

  bool isPreRelease() const { return !preRelease.empty(); }
};

// None for text that is not a version.
std::optional<ReleaseVersion> parseReleaseVersion(std::string_view text);

std::strong_ordering compareReleaseVersions(const ReleaseVersion& a, const ReleaseVersion& b);

}  // namespace nimbrel::updatefeed
