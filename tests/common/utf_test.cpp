/*
 * Tests the UTF-8 and UTF-16 codecs. The decoders read one code point at a position and advance
 * it, and the writers append or return one encoded code point. decode_steps runs a decoder over a
 * whole buffer and records value and length for each step, so the tables state exactly how many
 * units each invalid sequence consumes. Writers turn surrogates and values above U+10FFFF into
 * U+FFFD, and a final test round-trips every scalar value through both forms.
 */
#include "common/utf.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {
namespace {

// What one decode step gave: the code point (nullopt for an invalid sequence) and how many
// bytes or units it consumed.
struct Step {
  std::optional<char32_t> value;
  std::size_t length = 0;
  // The defaulted == lets EXPECT_EQ compare whole vectors of steps.
  friend bool operator==(const Step&, const Step&) = default;
};

// Used by gtest in failure messages. It prints the decimal code point or "invalid", then "/" and
// the length; € prints as 8364/3.
void PrintTo(const Step& step, std::ostream* os) {
  *os << (step.value ? std::to_string(static_cast<std::uint32_t>(*step.value)) : std::string("invalid")) << "/"
      << step.length;
}

// Shorthand in the tables: {bad, 1} reads as one invalid unit.
constexpr std::nullopt_t bad = std::nullopt;

// Decodes all of `text`, one step at a time, with the decoder for its code unit size.
template <typename Char>
std::vector<Step> decode_steps(std::basic_string_view<Char> text) {
  std::vector<Step> steps;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    std::optional<char32_t> value;
    // if constexpr picks the decoder at compile time, so only the one that matches the character
    // type is instantiated.
    if constexpr (sizeof(Char) == 1) {
      value = decode_utf8(text, pos);
    } else {
      value = decode_utf16(text, pos);
    }
    // pos - start is what the decoder consumed. The loop ends only because each call advances pos
    // by at least one, even on invalid input.
    steps.push_back({value, pos - start});
  }
  return steps;
}

template <typename Char>
struct DecodeCase {
  const char* name;
  std::basic_string<Char> text;
  std::vector<Step> steps;
};
using Utf8Case = DecodeCase<char>;
using Utf16Case = DecodeCase<char16_t>;

// Passed as the name generator to INSTANTIATE_TEST_SUITE_P, so failures are listed by case name
// instead of by index.
const auto case_name = [](const auto& info) { return std::string(info.param.name); };

class UtfDecodeUtf8 : public testing::TestWithParam<Utf8Case> {};

// An invalid sequence consumes its maximal subpart. A lead whose valid continuations run out early
// gives one bad step over all of them, so E2 82 is length 2. A byte that cannot begin or continue
// a valid sequence at that point is a bad step of length 1. Overlong forms, surrogates and values
// above U+10FFFF therefore give one bad step per byte, because their second byte is already out of
// range for that lead.
TEST_P(UtfDecodeUtf8, GivesEachScalarValueOrOneInvalidMaximalSubpart) {
  EXPECT_EQ(decode_steps(std::string_view(GetParam().text)), GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UtfDecodeUtf8,
    testing::Values(
        Utf8Case{"ascii", "A\x7F", {{U'A', 1}, {0x7F, 1}}},
        Utf8Case{"two_bytes", "\xC2\x80\xDF\xBF", {{0x80, 2}, {0x7FF, 2}}},
        Utf8Case{"three_bytes", "\xE0\xA0\x80\xEF\xBF\xBF", {{0x800, 3}, {0xFFFF, 3}}},
        Utf8Case{"four_bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", {{0x10000, 4}, {0x10FFFF, 4}}},
        Utf8Case{"around_the_surrogates", "\xED\x9F\xBF\xEE\x80\x80", {{0xD7FF, 3}, {0xE000, 3}}},
        Utf8Case{"overlong_two_bytes", "\xC0\x80\xC1\xBF", {{bad, 1}, {bad, 1}, {bad, 1}, {bad, 1}}},
        Utf8Case{"overlong_three_bytes", "\xE0\x9F\xBF", {{bad, 1}, {bad, 1}, {bad, 1}}},
        Utf8Case{"overlong_four_bytes", "\xF0\x8F\xBF\xBF", {{bad, 1}, {bad, 1}, {bad, 1}, {bad, 1}}},
        Utf8Case{"high_surrogate", "\xED\xA0\x80", {{bad, 1}, {bad, 1}, {bad, 1}}},
        Utf8Case{"low_surrogate", "\xED\xBF\xBF", {{bad, 1}, {bad, 1}, {bad, 1}}},
        Utf8Case{"above_10ffff", "\xF4\x90\x80\x80", {{bad, 1}, {bad, 1}, {bad, 1}, {bad, 1}}},
        Utf8Case{"lead_beyond_f4", "\xF5\x80\x80\x80", {{bad, 1}, {bad, 1}, {bad, 1}, {bad, 1}}},
        Utf8Case{"five_byte_form", "\xF8\x88\x80\x80\x80", {{bad, 1}, {bad, 1}, {bad, 1}, {bad, 1}, {bad, 1}}},
        Utf8Case{"stray_continuation", "\x80" "A", {{bad, 1}, {U'A', 1}}},
        Utf8Case{"ff_byte", "\xFF", {{bad, 1}}},
        Utf8Case{"two_bytes_cut_short", "\xC3", {{bad, 1}}},
        Utf8Case{"three_bytes_cut_short", "\xE2\x82", {{bad, 2}}},
        Utf8Case{"four_bytes_cut_short", "\xF0\x9F\x98", {{bad, 3}}},
        Utf8Case{"cut_short_before_ascii", "\xE2\x82" "A", {{bad, 2}, {U'A', 1}}},
        Utf8Case{"cut_short_before_a_lead", "\xF0\x9F\xC3\xA4", {{bad, 2}, {0xE4, 2}}}),
    case_name);

// A code point and the exact UTF-8 and UTF-16 it must be written as.
struct AppendCase {
  char32_t c;
  std::string_view utf8;
  std::u16string_view utf16;
};

class UtfAppend : public testing::TestWithParam<AppendCase> {};

TEST_P(UtfAppend, WritesScalarValuesAndReplacesTheRest) {
  std::string utf8;
  append_utf8(utf8, GetParam().c);
  EXPECT_EQ(utf8, GetParam().utf8);
  std::u16string utf16;
  append_utf16(utf16, GetParam().c);
  EXPECT_EQ(utf16, GetParam().utf16);
  // encode_utf16 returns a fixed array plus a count rather than appending, so the view takes only
  // the first count units.
  const Utf16Units units = encode_utf16(GetParam().c);
  EXPECT_EQ(std::u16string_view(units.units.data(), units.count), GetParam().utf16);
}

// The cases sit on each encoding length boundary (7F/80, 7FF/800, FFFF/10000), beside the
// surrogate range and at 10FFFF. Surrogates and anything above 10FFFF come out as U+FFFD in both
// forms. U+0000 needs an explicit length because a bare literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(Table, UtfAppend,
                         testing::Values(AppendCase{0x0, std::string_view("\0", 1), std::u16string_view(u"\0", 1)},
                                         AppendCase{0x7F, "\x7F", u"\x7F"},
                                         AppendCase{0x80, "\xC2\x80", u"\x80"},
                                         AppendCase{0x7FF, "\xDF\xBF", u"\u07FF"},
                                         AppendCase{0x800, "\xE0\xA0\x80", u"\u0800"},
                                         AppendCase{0xD7FF, "\xED\x9F\xBF", u"\uD7FF"},
                                         AppendCase{0xE000, "\xEE\x80\x80", u"\uE000"},
                                         AppendCase{0xFFFF, "\xEF\xBF\xBF", u"\uFFFF"},
                                         AppendCase{0x10000, "\xF0\x90\x80\x80", u"\U00010000"},
                                         AppendCase{0x1D11E, "\xF0\x9D\x84\x9E", u"\U0001D11E"},
                                         AppendCase{0x10FFFF, "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
                                         AppendCase{0xD800, "\xEF\xBF\xBD", u"\uFFFD"},
                                         AppendCase{0xDFFF, "\xEF\xBF\xBD", u"\uFFFD"},
                                         AppendCase{0x110000, "\xEF\xBF\xBD", u"\uFFFD"},
                                         AppendCase{0xFFFFFFFF, "\xEF\xBF\xBD", u"\uFFFD"}));

class UtfDecodeUtf16 : public testing::TestWithParam<Utf16Case> {};

// A high surrogate followed by a low one decodes as one code point of length 2. Any surrogate
// outside such a pair is one bad unit, and decoding resumes at the next unit, so a lone high
// before a valid pair does not swallow that pair.
TEST_P(UtfDecodeUtf16, PairsSurrogatesAndReportsLoneOnesOneUnitAtATime) {
  EXPECT_EQ(decode_steps(std::u16string_view(GetParam().text)), GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UtfDecodeUtf16,
    testing::Values(Utf16Case{"plain", {u'A', 0xD7FF, 0xE000, 0xFFFF}, {{U'A', 1}, {0xD7FF, 1}, {0xE000, 1}, {0xFFFF, 1}}},
                    Utf16Case{"pairs", {0xD800, 0xDC00, 0xDBFF, 0xDFFF}, {{0x10000, 2}, {0x10FFFF, 2}}},
                    Utf16Case{"high_at_the_end", {u'x', 0xD800}, {{U'x', 1}, {bad, 1}}},
                    Utf16Case{"high_before_a_plain_unit", {0xD800, u'A'}, {{bad, 1}, {U'A', 1}}},
                    Utf16Case{"lone_low", {0xDC00, u'A'}, {{bad, 1}, {U'A', 1}}},
                    Utf16Case{"low_before_high", {0xDFFF, 0xD800}, {{bad, 1}, {bad, 1}}},
                    Utf16Case{"high_before_a_pair", {0xD800, 0xD834, 0xDD1E}, {{bad, 1}, {0x1D11E, 2}}}),
    case_name);

TEST(UtfDecodeUtf16, ReadsUnitsThroughTheCallersAccessor) {
  // Big-endian bytes of U+1F600 then 'A', read without copying them into 16-bit units.
  const unsigned char bytes[] = {0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x41};
  // Unit i is made from bytes 2i and 2i+1, high byte first. The decoder is told there are 3 units,
  // so pos counts units, not bytes.
  const auto unit_at = [&bytes](std::size_t i) { return static_cast<char16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]); };
  std::size_t pos = 0;
  EXPECT_EQ(decode_utf16(3, pos, unit_at), U'\U0001F600');
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(decode_utf16(3, pos, unit_at), U'A');
  EXPECT_EQ(pos, 3u);
}

// Covers all 1114112 code points except the 2048 surrogates, which are not scalar values. ASSERT
// stops at the first failure so one bug does not print a million messages.
TEST(UtfRoundTrip, EveryScalarValueSurvivesBothForms) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_surrogate(c)) continue;
    std::string utf8;
    append_utf8(utf8, c);
    std::size_t pos = 0;
    ASSERT_EQ(decode_utf8(utf8, pos), c);
    ASSERT_EQ(pos, utf8.size());
    std::u16string utf16;
    append_utf16(utf16, c);
    pos = 0;
    ASSERT_EQ(decode_utf16(std::u16string_view(utf16), pos), c);
    ASSERT_EQ(pos, utf16.size());
  }
}

}  // namespace
}  // namespace korvel
