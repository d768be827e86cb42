/*
 * Checks counting and cutting from both ends with one table, in which each text is cut to two
 * clusters, so a text of two or fewer must come back whole.
 */
#include "app/base/graphemes.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel::base {
namespace {

TEST(Graphemes, CountsAndCutsWholeUserPerceivedCharacters) {
  // 18 bytes in five code points, so a cut counted in either would split it.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one cluster
  const std::string eAcute = "e\xCC\x81";  // e and a combining acute: one cluster
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // two regional indicators: one cluster
  struct Case {
    std::string text;
    std::size_t count;
    std::string firstTwo;
    std::string lastTwo;
  };
  const Case cases[] = {
      {"", 0, "", ""},
      {"a", 1, "a", "a"},
      {"abc", 3, "ab", "bc"},
      {eAcute + "x" + eAcute, 3, eAcute + "x", "x" + eAcute},
      {family + "!" + flag, 3, family + "!", "!" + flag},
      {"\r\nab", 3, "\r\na", "ab"},  // CR LF is one cluster
  };
  for (const Case& c : cases) {
    EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;
    EXPECT_EQ(firstGraphemes(c.text, 2), c.firstTwo) << c.text;
    EXPECT_EQ(lastGraphemes(c.text, 2), c.lastTwo) << c.text;
  }
  // Zero clusters gives an empty slice at either end; 9 exceeds the three present and takes the
  // early return.
  EXPECT_EQ(firstGraphemes("abc", 0), "");
  EXPECT_EQ(lastGraphemes("abc", 0), "");
  EXPECT_EQ(firstGraphemes("abc", 9), "abc");
}

}  // namespace
}  // namespace nimbrel::base
