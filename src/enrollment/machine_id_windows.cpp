#include "enrollment/machine_id.hpp"

#include "common/os_error.hpp"
#include "common/wide.hpp"
#include "common/win32_handle.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

constexpr wchar_t kCryptographyKey[] = L"SOFTWARE\\Microsoft\\Cryptography";
constexpr wchar_t kMachineGuidValue[] = L"MachineGuid";

}  // namespace

Result<std::string, std::string> read_machine_guid() {
  // Without a view flag the key opens in the process's own view (the 64-bit one for this program).
  UniqueRegKey key;
  if (LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCryptographyKey, 0, KEY_READ, key.put());
      status != ERROR_SUCCESS)
    return fail(os_error_text(static_cast<unsigned long>(status)));

  // The value may grow between the size query and the read: retry with the new size.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD bytes = 0;
    LSTATUS status = RegGetValueW(key.get(), nullptr, kMachineGuidValue, RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
    if (status != ERROR_SUCCESS) return fail(os_error_text(static_cast<unsigned long>(status)));
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    status = RegGetValueW(key.get(), nullptr, kMachineGuidValue, RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return fail(os_error_text(static_cast<unsigned long>(status)));
    const std::wstring_view text(buffer.data());  // RegGetValueW terminates REG_SZ data
    return trim_machine_guid(from_wide(text));
  }
  return fail(os_error_text(ERROR_MORE_DATA));
}

}  // namespace korvel
