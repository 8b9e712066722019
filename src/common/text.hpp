#pragma once
// Text helpers shared by the modules: UTF-8 sanitizing, token masking for the log, and escaping
// of outside text before it goes into a log line.

#include "common/utf.hpp"

#include <string>
#include <string_view>

namespace korvel {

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

// How many bytes of one outside value a log line shows: far more than any real venue name or error
// code, far less than what a broken or hostile service can send.
inline constexpr std::size_t kLogValueBytes = 256;

// Outside text of any length made fit for a log line: at most `max_bytes` bytes of it (fewer, so
// the cut never splits a UTF-8 sequence) rendered by `render`, then, when it was cut, the mark
// "…(N bytes)" with the size of the whole value. Every service-supplied text that reaches a log line
// goes through here.
std::string cut_for_log(std::string_view text, std::size_t max_bytes = kLogValueBytes,
                        std::string (*render)(std::string_view) = escape_for_log);

// The first `max_bytes` bytes of `text`, fewer when that would split a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace korvel
