#include "app/splat/printable_text.h"

#include <gtest/gtest.h>

namespace nimbrel::splat {
namespace {

TEST(PrintableText, ControlBytesAndDelAreEscapedTheRestKept) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"gsplat", "gsplat"},
      {"", ""},
      {"a\nb", "a\\x0ab"},
      {std::string("\x1b[31mred\x7f", 9), "\\x1b[31mred\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"tab\tand \xc3\xa9", "tab\\x09and \xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(printableText(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace nimbrel::splat
