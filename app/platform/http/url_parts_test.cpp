/*
 * Pins down the URL helpers by plain input and expected output, with no network or shared state:
 * splitting, reading a scheme, dropping a fragment and undoing percent escapes, each with inputs
 * that must be refused or handed back unchanged.
 */
#include "app/platform/http/url_parts.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(UrlParts, SplitsSchemeHostPortAndUnescapesTheFragmentOnce) {
  const auto parts = splitUrl("HTTPS://Example.COM/a%20b.rad#radCacheKey=%2520x");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->host, "example.com");
  EXPECT_EQ(parts->port, "443");
  EXPECT_EQ(parts->path, "/a b.rad");
  // One pass turns %25 into % and leaves the 20 after it alone; a second pass would give a space.
  EXPECT_EQ(parts->fragment, "radCacheKey=%20x");
  EXPECT_EQ(splitUrl("http://127.0.0.1:8080/x")->port, "8080");
  EXPECT_FALSE(splitUrl("relative/path.rad#radCacheKey=a"));
}

TEST(UrlParts, SchemeIsTheTextBeforeTheFirstColon) {
  EXPECT_EQ(urlScheme("HTTPS://host/x"), "https");
  EXPECT_EQ(urlScheme("ftp://host/x"), "ftp");
  EXPECT_EQ(urlScheme("file:///tmp/a.rad"), "file");
  EXPECT_FALSE(urlScheme("relative/a.rad"));
  EXPECT_FALSE(urlScheme("/abs/a.rad"));
  EXPECT_FALSE(urlScheme("1http://x"));
}

TEST(UrlParts, RemovingTheFragmentKeepsEverythingElse) {
  EXPECT_EQ(urlRemovingFragment("http://h:81/a.rad?q=1#radCacheKey=k"), "http://h:81/a.rad?q=1");
  EXPECT_EQ(urlRemovingFragment("http://h/a.rad"), "http://h/a.rad");
  EXPECT_EQ(urlRemovingFragment("not a url"), "not a url");
}

TEST(UrlParts, PercentDecodeRefusesInvalidEscapes) {
  EXPECT_EQ(percentDecode("a%20b%2F"), "a b/");
  // Long enough but not hex digits; the next two are cut off before their second digit.
  EXPECT_FALSE(percentDecode("%zz"));
  EXPECT_FALSE(percentDecode("abc%2"));
  EXPECT_FALSE(percentDecode("%"));
  // Empty text decodes to an empty string, not to a refusal.
  EXPECT_EQ(percentDecode(""), "");
}

}  // namespace
}  // namespace nimbrel
