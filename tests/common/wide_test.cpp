/*
 * Tests conversion between UTF-8, UTF-16 and the platform wide string. Text with one- to four-byte
 * characters must round-trip exactly, and invalid input in either direction becomes U+FFFD instead
 * of failing.
 */
#include "common/wide.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(TextWide, RoundTripsEveryPlane) {
  const std::string text = "Korvel ä€ 𝄞 \xF4\x8F\xBF\xBF";
  const std::u16string utf16 = utf8_to_utf16(text);
  EXPECT_EQ(utf16, u"Korvel ä€ 𝄞 \U0010FFFF");
  EXPECT_EQ(utf16_to_utf8(utf16), text);
  EXPECT_EQ(from_wide(to_wide(text)), text);
  EXPECT_EQ(to_wide(text), L"Korvel ä€ 𝄞 \U0010FFFF");
}

TEST(TextWide, ReplacesInvalidInputInsteadOfFailing) {
  EXPECT_EQ(utf8_to_utf16("a\xff" "b"), u"a\uFFFDb");
  // The arrays end in 0 and are read only up to it, so the lone surrogate lies either inside the
  // text or as its last unit.
  const char16_t lone_high[] = {u'x', 0xD800, u'y', 0};
  const char16_t lone_low_at_end[] = {u'x', 0xDC00, 0};
  const char16_t high_at_end[] = {u'x', 0xDBFF, 0};
  EXPECT_EQ(utf16_to_utf8(lone_high), "x\xEF\xBF\xBDy");
  EXPECT_EQ(utf16_to_utf8(lone_low_at_end), "x\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(high_at_end), "x\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(u""), "");
}

}  // namespace
}  // namespace korvel
