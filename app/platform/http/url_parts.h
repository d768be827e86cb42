// URL splitting on libcurl's URL API. Nothing here resolves a URL against a base: a text without
// a scheme does not split.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

struct UrlParts {
  std::string scheme;  // lower-case
  std::string host;    // lower-case
  std::string port;    // the scheme's default when the URL names none
  std::string path;    // percent-escapes undone
  std::optional<std::string> fragment;  // percent-escapes undone once
};

std::optional<UrlParts> splitUrl(const std::string& url);

// The scheme as written before the first ":", lower-cased; none for a relative reference.
std::optional<std::string> urlScheme(std::string_view url);

// The URL rebuilt without its fragment; unchanged when it does not split or has no fragment.
std::string urlRemovingFragment(const std::string& url);

// One pass of percent-unescaping; none when the text holds an invalid escape sequence.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace nimbrel
