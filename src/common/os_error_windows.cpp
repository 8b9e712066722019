#include "common/os_error.hpp"

#include "common/wide.hpp"

#include <fmt/format.h>
#include <windows.h>

#include <string_view>

namespace korvel {

std::string os_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    const DWORD format_error = GetLastError();
    return fmt::format("OS Error {} (FormatMessageW() returned error {}) (os error {})", code, format_error, code);
  }
  std::string message = from_wide(std::wstring_view(buffer, length));
  LocalFree(buffer);
  // FormatMessageW ends its texts with "\r\n" (sometimes after a blank).
  const auto end = message.find_last_not_of(" \t\r\n");
  message.erase(end == std::string::npos ? 0 : end + 1);
  return fmt::format("{} (os error {})", message, code);
}

std::string last_os_error_text() { return os_error_text(GetLastError()); }

}  // namespace korvel
