/*
 * Converts text between UTF-8 and 16-bit or 32-bit code units by decoding one code point at a time
 * with the common/utf.hpp helpers and re-encoding it. Wherever decoding yields nothing,
 * kReplacementCharacter is used instead. The two templates do the UTF-16 work for both char16_t
 * and a 16-bit wchar_t. Where wchar_t is wider, to_wide and from_wide store or read each code
 * point as a single unit.
 */
#include "common/wide.hpp"

#include "common/utf.hpp"

namespace korvel {
namespace {

template <typename Char>
std::string utf16_units_to_utf8(std::basic_string_view<Char> text) {
  std::string out;
  // The reservation is exact for ASCII; longer encodings grow the string past it.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) append_utf8(out, decode_utf16(text, pos).value_or(kReplacementCharacter));
  return out;
}

template <typename Char>
std::basic_string<Char> utf8_to_utf16_units(std::string_view text) {
  std::basic_string<Char> out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) append_utf16(out, decode_utf8(text, pos).value_or(kReplacementCharacter));
  return out;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) { return utf8_to_utf16_units<char16_t>(text); }

std::string utf16_to_utf8(std::u16string_view text) { return utf16_units_to_utf8(text); }

std::wstring to_wide(std::string_view text) {
  if constexpr (sizeof(wchar_t) == 2) {
    return utf8_to_utf16_units<wchar_t>(text);
  } else {
    std::wstring out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) out += static_cast<wchar_t>(decode_utf8(text, pos).value_or(kReplacementCharacter));
    return out;
  }
}

std::string from_wide(std::wstring_view text) {
  if constexpr (sizeof(wchar_t) == 2) {
    return utf16_units_to_utf8(text);
  } else {
    std::string out;
    out.reserve(text.size());
    // Each unit is passed to append_utf8 as one code point, as it stands.
    for (wchar_t c : text) append_utf8(out, static_cast<char32_t>(c));
    return out;
  }
}

}  // namespace korvel
