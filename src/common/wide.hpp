#pragma once
// UTF-8 <-> UTF-16 conversion for the Windows bindings. Invalid input (bad UTF-8, lone surrogates)
// becomes U+FFFD instead of failing, so text from the system or the user always converts.

#include <string>
#include <string_view>

namespace korvel {

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// The same on wchar_t: UTF-16 where wchar_t has 16 bits (Windows), UTF-32 elsewhere.
std::wstring to_wide(std::string_view text);
std::string from_wide(std::wstring_view text);

}  // namespace korvel
