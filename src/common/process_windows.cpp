/*
 * Reads the process's arguments, its executable and its working directory through the
 * wide-character Windows API, turning each into UTF-8 with from_wide.
 */
#include "common/process.hpp"

#include "common/os_error.hpp"
#include "common/wide.hpp"
#include "common/win32_handle.hpp"

#include <windows.h>
#include <shellapi.h>

namespace korvel {

std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
  int count = 0;
  const UniqueLocalMemory<LPWSTR> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.push_back(from_wide(argv.get()[i]));
  return args;
}

Result<std::string, std::string> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(os_error_text(GetLastError()));
    // A result equal to the buffer size means the path was cut. The buffer doubles (260, 520, …
    // 33280 units) and the call fails once a buffer of at least 32768 units is still too small.
    if (n < buffer.size()) {
      buffer.resize(n);
      return from_wide(buffer);
    }
    if (buffer.size() >= 32768) return fail(os_error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

std::string current_directory() {
  // The first call gives the size including the terminating zero, and the second gives the length
  // without it. A second result that is not below that size means the directory grew in between.
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring buffer(n, L'\0');
  n = GetCurrentDirectoryW(n, buffer.data());
  if (n == 0 || n >= buffer.size()) return {};
  buffer.resize(n);
  // A directory whose name is not valid text (a lone surrogate) is handed over as no directory.
  std::string text = from_wide(buffer);
  return to_wide(text) == buffer ? text : std::string();
}

}  // namespace korvel
