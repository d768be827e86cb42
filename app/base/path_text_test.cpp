/*
 * Checks lastPathComponent on paths with and without trailing slashes: "//" shrinks to "/", and
 * the empty path stays empty.
 */
#include "app/base/path_text.h"

#include <gtest/gtest.h>

namespace nimbrel::base {
namespace {

TEST(LastPathComponent, TrailingSeparatorsAndTheRootAsAUserSeesThem) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/a/b", "b"}, {"/a/b/", "b"}, {"/a/b//", "b"}, {"b", "b"}, {"/", "/"}, {"//", "/"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lastPathComponent(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace nimbrel::base
