// A stand-in installer for the update tests: writes its own path and its command line (UTF-16) to
// the file named by KORVEL_RECORD_FILE, whole or not at all, and ends.

#include <windows.h>

#include <string>

int main() {
  wchar_t target[MAX_PATH * 2] = {};
  if (GetEnvironmentVariableW(L"KORVEL_RECORD_FILE", target, MAX_PATH * 2) == 0) return 2;
  wchar_t self[MAX_PATH * 2] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  const std::wstring text = std::wstring(self) + L"\n" + GetCommandLineW();
  const std::wstring partial = std::wstring(target) + L".part";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written, nullptr);
  CloseHandle(file);
  if (!ok) return 4;
  return MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
