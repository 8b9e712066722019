#include "common/text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace korvel {
namespace {

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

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

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++pos;
    return std::nullopt;
  }
  std::size_t i = pos + 1;
  for (std::size_t n = 1; n < length; ++n, ++i) {
    if (i >= text.size()) {
      pos = i;
      return std::nullopt;
    }
    const unsigned char b = byte(i);
    const bool in_range = n == 1 ? (b >= low && b <= high) : is_continuation(b);
    if (!in_range) {
      pos = i;
      return std::nullopt;
    }
    value = (value << 6) | (b & 0x3F);
  }
  pos = i;
  return value;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementCharacter;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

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
  for (int n = 0; n < 3 && cut > 0 && is_continuation(static_cast<unsigned char>(text[cut])); ++n) --cut;
  if (is_continuation(static_cast<unsigned char>(text[cut]))) cut = max_bytes;
  return text.substr(0, cut);
}

std::string cut_for_log(std::string_view text, std::size_t max_bytes, std::string (*render)(std::string_view)) {
  if (text.size() <= max_bytes) return render(text);
  return render(utf8_prefix(text, max_bytes)) + fmt::format("\u2026({} bytes)", text.size());
}

}  // namespace korvel
