/*
 * Checks webEngineChromiumFlags alone, from a table of the user's flags, root or not, and the
 * exact result; the process environment is neither read nor changed.
 */
#include <gtest/gtest.h>

#include "app/web-sheet/web_engine_switches.h"

namespace nimbrel::websheet {
namespace {

TEST(WebEngineSwitches, AppendsTheSheetsSwitchesToTheUsersOwn) {
  struct Case {
    const char* what;
    const char* user;
    bool root;
    const char* expected;
  };
  // Results are compared whole, so order and spacing count: the two spaces after "--lang=de"
  // survive, while the trailing one is dropped before the joining space.
  const Case cases[] = {
      {"nothing set, a user", "", false, "--disable-gpu --disable-gpu-compositing"},
      {"nothing set, root", "", true, "--disable-gpu --disable-gpu-compositing --no-sandbox"},
      {"the user's switches stay first", "--lang=de  --enable-logging ", false,
       "--lang=de  --enable-logging --disable-gpu --disable-gpu-compositing"},
      {"a switch the user gave is not repeated", "--no-sandbox --disable-gpu", true,
       "--no-sandbox --disable-gpu --disable-gpu-compositing"},
      {"a switch with a value counts as given", "--disable-gpu-compositing=1", false,
       "--disable-gpu-compositing=1 --disable-gpu"},
      {"a longer switch does not count as a shorter one", "--disable-gpu-sandbox", false,
       "--disable-gpu-sandbox --disable-gpu --disable-gpu-compositing"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, since all rows share one EXPECT_EQ.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(webEngineChromiumFlags(c.user, c.root), c.expected);
  }
}

}  // namespace
}  // namespace nimbrel::websheet
