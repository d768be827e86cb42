#include "app/splat/printable_text.h"

#include <gtest/gtest.h>

#include <set>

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

// A damaged header can carry a name or a line of any length; the error keeps its start and end.
TEST(ErrorText, LongMessagesKeepTheirStartAndEndAroundAnEllipsis) {
  const std::string name(200 * 1024, 'n');
  const std::string text = errorText("Unsupported property type: " + name + " in element 'vertex'");
  EXPECT_LE(text.size(), kErrorTextLimit);
  EXPECT_EQ(text.rfind("Unsupported property type: nnn", 0), 0u) << text;
  EXPECT_NE(text.find("n\xE2\x80\xA6n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("nnn in element 'vertex'")) << text;

  // Short messages pass whole, only escaped.
  EXPECT_EQ(errorText("format: ascii\n"), "format: ascii\\x0a");
  const std::string limit(kErrorTextLimit, 'a');
  EXPECT_EQ(errorText(limit), limit);
}

TEST(ErrorText, CutsFallBetweenWholeEscapesAndCharacters) {
  // Runs of control bytes and of multi-byte characters: no cut may leave half an escape or half
  // a UTF-8 sequence behind.
  const std::string units[] = {"\x01", "\xc3\xa9", "\xe2\x82\xac", "a\x1f\xc3\xa9", "ab\x7f"};
  for (const std::string& unit : units) {
    std::string message;
    while (message.size() < 4000) message += unit;
    const std::string whole = printableText(message);
    const std::string text = errorText(message);
    EXPECT_LE(text.size(), kErrorTextLimit) << text;
    const std::size_t ellipsis = text.find("\xE2\x80\xA6");
    ASSERT_NE(ellipsis, std::string::npos) << text;
    const std::string head = text.substr(0, ellipsis), tail = text.substr(ellipsis + 3);
    ASSERT_FALSE(head.empty());
    ASSERT_FALSE(tail.empty());
    EXPECT_TRUE(whole.starts_with(head)) << text;
    EXPECT_TRUE(whole.ends_with(tail)) << text;
    // Both cuts lie where an input byte's escape starts, and not inside a UTF-8 character.
    std::set<std::size_t> boundaries{whole.size()};
    std::size_t at = 0;
    for (const char c : message) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) boundaries.insert(at);
      at += printableText(std::string(1, c)).size();
    }
    EXPECT_TRUE(boundaries.contains(head.size())) << text;
    EXPECT_TRUE(boundaries.contains(whole.size() - tail.size())) << text;
  }
}

}  // namespace
}  // namespace nimbrel::splat
