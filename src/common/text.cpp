#include "common/text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace korvel {
namespace {

bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void append_escaped(std::string& out, char32_t c) {
  switch (c) {
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\0': out += "\\0"; return;
    default: out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)); return;
  }
}

std::string escape(std::string_view text, bool quotes_and_backslashes) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = decode_utf8(text, pos).value_or(kReplacementCharacter);
    if (needs_escape(c)) {
      append_escaped(out, c);
    } else if (quotes_and_backslashes && (c == U'"' || c == U'\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace

std::string utf8_sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (decode_utf8(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
  }
  return out;
}

std::string token_preview(std::string_view token) {
  // Keep the start offsets of the last three characters; an invalid sequence counts as one
  // character and shows as U+FFFD, so no stray byte reaches the log.
  std::string clean = utf8_sanitize(token);
  std::size_t starts[3] = {0, 0, 0};
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < clean.size()) {
    starts[count % 3] = pos;
    ++count;
    decode_utf8(clean, pos);
  }
  if (count <= 3) return "***";
  // The tail is outside text too: a line break in it must not start a forged log line.
  return "***" + escape_for_log(clean.substr(starts[count % 3]));
}

std::string escape_for_log(std::string_view text) { return escape(text, false); }

std::string quoted_for_log(std::string_view text) { return '"' + escape(text, true) + '"'; }

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Step back over at most three continuation bytes: a longer run is not one character anyway.
  std::size_t cut = max_bytes;
  for (int n = 0; n < 3 && cut > 0 && is_utf8_continuation(static_cast<unsigned char>(text[cut])); ++n) --cut;
  if (is_utf8_continuation(static_cast<unsigned char>(text[cut]))) cut = max_bytes;
  return text.substr(0, cut);
}

std::string cut_for_log(std::string_view text, std::size_t max_bytes, std::string (*render)(std::string_view)) {
  if (text.size() <= max_bytes) return render(text);
  return render(utf8_prefix(text, max_bytes)) + fmt::format("\u2026({} bytes)", text.size());
}

}  // namespace korvel
