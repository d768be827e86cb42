/*
 * Takes URLs apart with libcurl's parser and puts them back together without a fragment. Both jobs
 * parse into a handle that frees itself and read parts through one getter, which turns a missing
 * part into an empty optional. Reading a scheme and undoing percent escapes work on the bare text,
 * without libcurl.
 */
#include "app/platform/http/url_parts.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace nimbrel {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

UrlHandle parse(const std::string& url) {
  UrlHandle h(curl_url());
  if (!h) return nullptr;
  // The flag admits schemes this libcurl cannot transfer; a text with no scheme still fails, as no
  // default or guessing is asked for.
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  return h;
}

std::optional<std::string> get(CURLU* h, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(h, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> urlScheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    // Refuses "a/b:c", where the slash shows that the colon belongs to a relative path.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return lower(std::string(scheme));
}

std::optional<UrlParts> splitUrl(const std::string& url) {
  UrlHandle h = parse(url);
  if (!h) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(get(h.get(), CURLUPART_SCHEME, 0).value_or(""));
  parts.host = lower(get(h.get(), CURLUPART_HOST, 0).value_or(""));
  parts.port = get(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  parts.path = get(h.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("");
  // The fragment is unescaped here, by hand, so an invalid escape can be told apart.
  if (auto raw = get(h.get(), CURLUPART_FRAGMENT, 0)) {
    // An invalid escape keeps the raw fragment whole: "a%20b%zz" stays as it is, with %20 not
    // undone either.
    parts.fragment = percentDecode(*raw).value_or(*raw);
  }
  return parts;
}

std::string urlRemovingFragment(const std::string& url) {
  UrlHandle h = parse(url);
  // Without a fragment the caller's text goes back as it came, since a rebuild by libcurl may
  // spell it differently.
  if (!h || !get(h.get(), CURLUPART_FRAGMENT, 0)) return url;
  if (curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) return url;
  return get(h.get(), CURLUPART_URL, 0).value_or(url);
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: in "abc%2" the % is at 3, and 3 + 2 reaches the size, 5.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Steps over both digits, so a decoded % is not read again: "%2520" gives "%20".
    i += 2;
  }
  return out;
}

}  // namespace nimbrel
