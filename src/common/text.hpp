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

}  // namespace korvel
