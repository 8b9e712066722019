/*
 * Table-driven tests for the helpers that make untrusted values fit to log: masking a token,
 * replacing invalid UTF-8, escaping control characters, quoting, and cutting long values. Each
 * parameterised suite feeds TextCase rows through one function and compares the whole output. The
 * cases fix three rules that all helpers share: lengths count characters rather than bytes, each
 * invalid UTF-8 sequence becomes U+FFFD, and line breaks and other control characters come out as
 * visible escapes, so a value can never split or forge a log line.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

// One table row: the raw input and the exact string the function under test must return. The three
// parameterised suites below all use it.
struct TextCase {
  std::string input;
  std::string expected;
};

class TextTokenPreview : public ::testing::TestWithParam<TextCase> {};

// Inputs of three characters or fewer give only the mask, as "abc" gives "***". Longer inputs keep
// their last three characters after the mask, as "abcd" gives "***bcd". The kept tail is also
// sanitized and escaped, so "key-12\r\n" keeps 2, CR and LF and shows them as "***2\r\n" in
// escaped form.
TEST_P(TextTokenPreview, ShowsAtMostTheLastThreeCharacters) {
  EXPECT_EQ(token_preview(GetParam().input), GetParam().expected);
}

// An empty input gives the same "***" as a short one, so the preview shows nothing about a value
// that short.
INSTANTIATE_TEST_SUITE_P(
    Table, TextTokenPreview,
    ::testing::Values(TextCase{"", "***"}, TextCase{"a", "***"}, TextCase{"abc", "***"}, TextCase{"abcd", "***bcd"},
                      TextCase{"eyJhbGciOiJIUzI1NiJ9.secret-xyz", "***xyz"},
                      // Characters, not bytes: multi-byte characters are shown whole.
                      TextCase{"tokenäöü", "***äöü"}, TextCase{"ab€𝄞", "***b€𝄞"},
                      TextCase{"€𝄞ä", "***"},  // three characters, nine bytes
                      // A stray byte counts as one character and never reaches the log raw.
                      TextCase{"abc\xff", "***bc\xEF\xBF\xBD"},
                      // Nor does a line break: it would start a forged line.
                      TextCase{"token\nab", "***\\nab"}, TextCase{"key-12\r\n", "***2\\r\\n"}));

class TextUtf8Sanitize : public ::testing::TestWithParam<TextCase> {};

// Each maximal invalid subpart becomes one U+FFFD. A truncated lead with valid continuations, such
// as E2 82 before "x", gives a single replacement. Overlong forms, surrogate encodings and values
// above U+10FFFF give one replacement per byte. After a failure, decoding restarts at the
// offending byte, so the last case still yields €.
TEST_P(TextUtf8Sanitize, ReplacesEachInvalidSequenceOnce) {
  EXPECT_EQ(utf8_sanitize(GetParam().input), GetParam().expected);
}

// Declared as std::string so that "a" + R + "b" concatenates. Two bare literals could not be added
// this way.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

INSTANTIATE_TEST_SUITE_P(
    Table, TextUtf8Sanitize,
    ::testing::Values(TextCase{"", ""}, TextCase{"plain ascii", "plain ascii"},
                      TextCase{"ä€𝄞\xF4\x8F\xBF\xBF", "ä€𝄞\xF4\x8F\xBF\xBF"},       // valid up to U+10FFFF
                      TextCase{"a\x80" "b", "a" + R + "b"},                           // lone continuation byte
                      TextCase{"\xC0\xAF", R + R},                                    // overlong lead bytes
                      TextCase{"\xE0\x80\xAF", R + R + R},                            // overlong three-byte form
                      TextCase{"\xED\xA0\x80", R + R + R},                            // encoded surrogate
                      TextCase{"\xF4\x90\x80\x80", R + R + R + R},                    // above U+10FFFF
                      TextCase{"\xF5\xFF", R + R},                                    // never-valid bytes
                      TextCase{"\xE2\x82" "x", R + "x"},                              // truncated: one replacement
                      TextCase{"\xF0\x9D\x84", R},                                    // truncated at the end
                      TextCase{"\xE2\x82\xE2\x82\xAC", R + "€"}));                    // restart at the bad byte

class TextEscapeForLog : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextEscapeForLog, LeavesNoControlCharacter) {
  EXPECT_EQ(escape_for_log(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextEscapeForLog,
    ::testing::Values(
        TextCase{"ordinary text", "ordinary text"}, TextCase{R"(C:\Users\me "quoted")", R"(C:\Users\me "quoted")"},
        TextCase{"x\n[2025-01-31][14:05:09][korvel_companion_lib][INFO] forged",
                 "x\\n[2025-01-31][14:05:09][korvel_companion_lib][INFO] forged"},
        TextCase{"a\r\tb", "a\\r\\tb"}, TextCase{std::string("nul\0end", 7), "nul\\0end"},
        TextCase{"\x1b[31mred", "\\u{1b}[31mred"}, TextCase{"del\x7f", "del\\u{7f}"},
        TextCase{"c1\xC2\x85", "c1\\u{85}"},                                        // NEL
        TextCase{"sep\xE2\x80\xA8para\xE2\x80\xA9", "sep\\u{2028}para\\u{2029}"},  // line/paragraph separators
        TextCase{"bad\xff", "bad" + R}, TextCase{"äöü €", "äöü €"}));

// On top of escaping, the value is wrapped in double quotes, and its own quotes and backslashes
// are escaped, so nothing inside can close the quotes early. The empty string gives just the two
// quotes.
TEST(TextQuotedForLog, EscapesQuotesAndBackslashesToo) {
  EXPECT_EQ(quoted_for_log(R"(a"b\c)"), R"("a\"b\\c")");
  EXPECT_EQ(quoted_for_log("evil\nhost"), "\"evil\\nhost\"");
  EXPECT_EQ(quoted_for_log(""), "\"\"");
}

// max counts input bytes, and the cut falls at the last character boundary not beyond it. With max
// 8, "abcdef€gh" keeps only 6 bytes because € would straddle the limit, while "abcde€gh" keeps all
// 8. The kept part is escaped after the cut, so output can exceed max. A cut value ends with "…(N
// bytes)", where N is the full input length.
TEST(TextCutForLog, CutsLongValuesOnACharacterBoundaryWithAMark) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t max;
    std::string expected;
  };
  // 1048576 bytes of 'A', checked against the default limit kLogValueBytes.
  const std::string mib(1024 * 1024, 'A');
  const Case cases[] = {
      {"short", "code", 8, "code"},
      {"exactly the limit", "12345678", 8, "12345678"},
      {"one byte over", "123456789", 8, "12345678\u2026(9 bytes)"},
      {"a megabyte", mib, kLogValueBytes, std::string(kLogValueBytes, 'A') + "\u2026(1048576 bytes)"},
      // "€" is three bytes at 6..8: a cut at 8 would split it.
      {"before a split character", "abcdef\u20ACgh", 8, "abcdef\u2026(11 bytes)"},
      {"after a whole character", "abcde\u20ACgh", 8, "abcde\u20AC\u2026(10 bytes)"},
      {"escaped after the cut", "a\nb\ncdefghij", 4, "a\\nb\\n\u2026(12 bytes)"},
      {"invalid bytes", std::string(10, '\x80'), 4, "\uFFFD\uFFFD\uFFFD\uFFFD\u2026(10 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_for_log(c.input, c.max), c.expected);
  }
  // A formatter can be passed as the third argument. Here quoted_for_log wraps the 9 kept bytes,
  // and the size mark (14 bytes) goes after the closing quote.
  EXPECT_EQ(cut_for_log("say \"hi\" again", 9, quoted_for_log), "\"say \\\"hi\\\" \"\u2026(14 bytes)");
  // Fifty million newlines would each escape to two bytes. Because the cut comes first, the output
  // stays bounded, below 16 × kLogValueBytes.
  EXPECT_LT(cut_for_log(std::string(50'000'000, '\n')).size(), 16 * kLogValueBytes);
}

// pos is passed by reference and moved past each decoded character: 1 byte for 'a', 3 for €, 4 for
// the clef, 8 in all.
TEST(TextDecodeUtf8, AdvancesPastEachScalarValue) {
  const std::string text = "a€𝄞";
  std::size_t pos = 0;
  EXPECT_EQ(decode_utf8(text, pos), U'a');
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(decode_utf8(text, pos), U'€');
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(decode_utf8(text, pos), U'\U0001D11E');
  EXPECT_EQ(pos, text.size());
}

}  // namespace
}  // namespace korvel
