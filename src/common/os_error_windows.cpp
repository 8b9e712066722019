#include "common/os_error.hpp"

#include "common/wide.hpp"
#include "common/win32_handle.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace korvel {
namespace {

// WinHTTP's error codes; their texts live in winhttp.dll's own message table.
constexpr bool is_winhttp_error(DWORD code) { return code >= 12000 && code <= 12999; }

// The text of `code` in the system's message table, or in `module`'s as well when one is given,
// without the line break FormatMessageW ends it with. Nothing when no table has it; `error` then
// says why.
std::optional<std::string> table_text(DWORD code, HMODULE module, DWORD& error) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  UniqueLocalMemory<wchar_t> buffer;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives the address of the text.
  const DWORD length =
      FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
  if (length == 0 || !buffer) {
    error = GetLastError();
    return std::nullopt;
  }
  std::string message = from_wide(std::wstring_view(buffer.get(), length));
  // FormatMessageW ends its texts with "\r\n" (sometimes after a blank).
  const auto end = message.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return std::nullopt;
  message.erase(end + 1);
  return message;
}

// Texts for the codes a request fails with most, for systems whose tables lack them (Wine's
// winhttp.dll has no message table).
std::optional<std::string_view> fallback_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was reset or terminated";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server response could not be parsed";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation was canceled";
    case WSAETIMEDOUT: return "The connected party did not properly respond after a period of time";
    default: break;
  }
  if (is_winhttp_error(code)) return "WinHTTP error";
  return std::nullopt;
}

}  // namespace

std::string os_error_text(unsigned long code) {
  const DWORD error_code = static_cast<DWORD>(code);
  // GetModuleHandleW finds winhttp.dll only where the program has loaded it, that is where a
  // WinHTTP error can come from at all.
  const HMODULE module = is_winhttp_error(error_code) ? GetModuleHandleW(L"winhttp.dll") : nullptr;
  DWORD format_error = 0;
  if (auto message = table_text(error_code, module, format_error)) return fmt::format("{} (os error {})", *message, code);
  if (auto message = fallback_text(error_code)) return fmt::format("{} (os error {})", *message, code);
  return fmt::format("OS Error {} (FormatMessageW() returned error {}) (os error {})", code, format_error, code);
}

std::string last_os_error_text() { return os_error_text(GetLastError()); }

}  // namespace korvel
