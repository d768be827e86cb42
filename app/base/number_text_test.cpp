/*
 * Checks groupedInteger against a table of locales and values, each row under its own default
 * locale, which a scope object sets before the call and replaces afterwards.
 */
#include "app/base/number_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace nimbrel::base {
namespace {

// The destructor does not bring back the earlier locale but leaves en_US_POSIX, which groups
// nothing, so the next row starts from a fixed state.
struct ScopedNumberLocale {
  explicit ScopedNumberLocale(const std::string& name) { setDefaultNumberLocale(name); }
  ~ScopedNumberLocale() { setDefaultNumberLocale("en_US_POSIX"); }
};

TEST(GroupedInteger, FollowsTheDefaultLocale) {
  struct Case {
    const char* locale;
    std::int64_t value;
    const char* text;
  };
  const Case cases[] = {
      {"en_US", 4000, "4,000"},
      {"en_US", 999, "999"},
      {"en_US", 1234567, "1,234,567"},
      {"en_US", -2000, "-2,000"},
      {"en_US", 0, "0"},
      {"de_DE", 3840, "3.840"},
      {"de_DE", 1000, "1.000"},
      {"en_US_POSIX", 4000, "4000"},
      {"en_US", std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
  };
  for (const auto& c : cases) {
    ScopedNumberLocale locale(c.locale);
    EXPECT_EQ(groupedInteger(c.value), c.text) << c.locale << " " << c.value;
  }
}

}  // namespace
}  // namespace nimbrel::base
