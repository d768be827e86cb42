/*
 * Checks the version parser and the comparison with tables of text: what is accepted, how versions
 * rank, and which spellings count as equal.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/update-feed/release_version.h"

namespace nimbrel::updatefeed {
namespace {

// In "-1.2.3" the leading dash leaves an empty core, and the bytes of "ê" are no identifier
// characters.
TEST(ReleaseVersion, ReadsWhatFeedsWriteAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1.2.3", true}, {"v1.2.3", true}, {" 1.2.3 ", true}, {"1.2", true}, {"7", true},
           {"1.0.0-beta.2", true}, {"1.0.0-rc-1+build.7", true}, {"1.0.0+20261201", true},
           {"", false}, {"v", false}, {"1.2.3.4", false}, {"1..2", false}, {"1.2.", false},
           {"1.2.3-", false}, {"1.2.3+", false}, {"1.2.3-beta..1", false}, {"1.2.3-bêta", false},
           {"-1.2.3", false}, {"1.2.x", false}, {"latest", false}, {"1.2.3 beta", false},
           {"1.0.0-beta+", false}}) {
    EXPECT_EQ(parseReleaseVersion(c.text).has_value(), c.valid) << c.text;
  }
  // All digits, so it would pass as a major number; only the length limit of 256 refuses it.
  EXPECT_FALSE(parseReleaseVersion(std::string(300, '1')).has_value()) << "a version without bound";
}

TEST(ReleaseVersion, OrdersTheSemanticVersioningWay) {
  // Each version is older than the next.
  const char* ascending[] = {
      "0.9.9",        "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.1",
      "1.9.2",        "1.10.0",       "2.0.0",         "99999999999999999999.0.0",
      "100000000000000000000.0.0"};
  // Each pair is compared both ways round, and each version with itself, so the order of the
  // indexes is the expected answer. The last two versions do not fit in 64 bits.
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      const auto a = parseReleaseVersion(ascending[i]);
      const auto b = parseReleaseVersion(ascending[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(compareReleaseVersions(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

// Both spellings are dereferenced unchecked, so each must parse.
TEST(ReleaseVersion, EqualWhateverTheSpelling) {
  const char* same[][2] = {{"1.2.0", "v1.2"}, {"1.2.3", "1.2.3+build.9"}, {"01.002.3", "1.2.3"},
                           {"2", "2.0.0"}, {"1.0.0-rc.01", "1.0.0-rc.1"}};
  for (const auto& pair : same) {
    EXPECT_EQ(compareReleaseVersions(*parseReleaseVersion(pair[0]), *parseReleaseVersion(pair[1])),
              std::strong_ordering::equal)
        << pair[0] << " vs " << pair[1];
  }
}

}  // namespace
}  // namespace nimbrel::updatefeed
