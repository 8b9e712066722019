#pragma once
// The UTF-8 and UTF-16 codec primitives every text conversion in the program is built from. They
// report invalid input rather than decide what to do with it: each caller keeps its own rule
// (replace with U+FFFD, or refuse the text).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// A byte that continues a UTF-8 sequence (10xxxxxx).
constexpr bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }
constexpr bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
// A Unicode scalar value: a code point that is not a surrogate.
constexpr bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && !is_surrogate(c); }

// The code point of a high surrogate followed by a low one.
constexpr char32_t combine_surrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Decodes the scalar value at `pos` and moves `pos` past it. An invalid sequence (a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF, a sequence cut short)
// gives nullopt and moves `pos` past its maximal subpart (at least one byte), so a caller that
// replaces it replaces each one exactly once.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `c`; surrogates and values above U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The UTF-16 form of `c`: one code unit, or a surrogate pair. Surrogates and values above
// U+10FFFF become U+FFFD.
struct Utf16Units {
  std::array<char16_t, 2> units{};
  std::size_t count = 0;
};
constexpr Utf16Units encode_utf16(char32_t c) {
  if (!is_scalar_value(c)) c = kReplacementCharacter;
  if (c < 0x10000) return {{static_cast<char16_t>(c), 0}, 1};
  c -= 0x10000;
  return {{static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))}, 2};
}

// Appends the UTF-16 form of `c` to a string of 16-bit units (char16_t, or wchar_t on Windows).
template <typename Char>
void append_utf16(std::basic_string<Char>& out, char32_t c) {
  static_assert(sizeof(Char) >= 2);
  const Utf16Units encoded = encode_utf16(c);
  for (std::size_t i = 0; i < encoded.count; ++i) out += static_cast<Char>(encoded.units[i]);
}

// Decodes the code point that starts at unit `pos` of `count` UTF-16 code units, read as
// `unit_at(i)` (so text held as bytes of either order needs no copy), and moves `pos` past it. A
// lone surrogate (a low one, or a high one not followed by a low one) gives nullopt and moves
// `pos` by one unit only, so the unit after it is decoded on its own.
template <typename UnitAt>
std::optional<char32_t> decode_utf16(std::size_t count, std::size_t& pos, UnitAt&& unit_at) {
  const char32_t unit = static_cast<char16_t>(unit_at(pos));
  ++pos;
  if (!is_surrogate(unit)) return unit;
  if (is_high_surrogate(unit) && pos < count) {
    const char32_t next = static_cast<char16_t>(unit_at(pos));
    if (is_low_surrogate(next)) {
      ++pos;
      return combine_surrogates(unit, next);
    }
  }
  return std::nullopt;
}

// The same over a string of 16-bit units.
template <typename Char>
std::optional<char32_t> decode_utf16(std::basic_string_view<Char> text, std::size_t& pos) {
  static_assert(sizeof(Char) >= 2);
  return decode_utf16(text.size(), pos, [text](std::size_t i) { return text[i]; });
}

}  // namespace korvel
