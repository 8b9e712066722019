#pragma once
// Text helpers shared by the modules: UTF-8 decoding with replacement, token masking for the log,
// and escaping of outside text before it goes into a log line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Decodes the scalar value at `pos` and moves `pos` past it. An invalid sequence gives nullopt and
// moves `pos` past its maximal subpart (at least one byte), so each one is replaced exactly once.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `c`; surrogates and values above U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t c);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_sanitize(std::string_view text);

// How a token or enrollment key may appear in the log: "***" and its last three characters
// (Unicode scalar values, control characters escaped), or "***" alone for three characters or
// fewer.
std::string token_preview(std::string_view token);

// Outside text made safe for one log line: control characters (C0, DEL, C1) and the Unicode line
// and paragraph separators become "\n", "\r", "\t", "\0" or "\u{hex}", invalid UTF-8 becomes
// U+FFFD. Everything else, backslashes included, is kept, so paths stay readable.
std::string escape_for_log(std::string_view text);

// `text` in double quotes with quotes and backslashes escaped as well, for messages that show a
// value as a quoted literal (for example Some("host")).
std::string quoted_for_log(std::string_view text);

}  // namespace korvel
