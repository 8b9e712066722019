#include "common/wide.hpp"

#include "common/text.hpp"

namespace korvel {
namespace {

template <typename Char>
void append_utf16(std::basic_string<Char>& out, char32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out += static_cast<Char>(0xD800 + (c >> 10));
    out += static_cast<Char>(0xDC00 + (c & 0x3FF));
  } else {
    out += static_cast<Char>(c);
  }
}

template <typename Char>
std::string utf16_units_to_utf8(std::basic_string_view<Char> text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = static_cast<char16_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      char32_t next = static_cast<char16_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, unit);  // a lone surrogate comes out as U+FFFD
  }
  return out;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) append_utf16(out, decode_utf8(text, pos).value_or(kReplacementCharacter));
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) { return utf16_units_to_utf8(text); }

std::wstring to_wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = decode_utf8(text, pos).value_or(kReplacementCharacter);
    if constexpr (sizeof(wchar_t) == 2) {
      append_utf16(out, c);
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

std::string from_wide(std::wstring_view text) {
  if constexpr (sizeof(wchar_t) == 2) {
    return utf16_units_to_utf8(text);
  } else {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) append_utf8(out, static_cast<char32_t>(c));
    return out;
  }
}

}  // namespace korvel
