/*
 * Maps UserRegistry onto the current user's hive: each write opens its key with set-value rights
 * for that one call and converts texts to UTF-16, and both reads go through one helper that sizes
 * the buffer, fetches the value of the wanted type and trims it.
 */
#include "lib/autostart.hpp"

#include "common/os_error.hpp"
#include "common/wide.hpp"
#include "common/win32_handle.hpp"

#include <windows.h>

namespace korvel {
namespace {

class Win32UserRegistry final : public UserRegistry {
 public:
  Result<void, std::string> write_string(std::string_view key, std::string_view name, std::string_view data) override {
    UniqueRegKey handle;
    // RegCreateKeyExW opens an existing key or creates the missing path, so the Run value is
    // written even where the key is absent.
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, to_wide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                     handle.put(), nullptr);
    if (status != ERROR_SUCCESS) return fail(os_error_text(static_cast<unsigned long>(status)));
    std::wstring wide = to_wide(data);
    status = RegSetValueExW(handle.get(), to_wide(name).c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(wide.c_str()),
                            static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) return fail(os_error_text(static_cast<unsigned long>(status)));
    return {};
  }

  Result<bool, std::string> write_binary_if_key_opens(std::string_view key, std::string_view name,
                                                      const std::vector<std::uint8_t>& data) override {
    UniqueRegKey handle;
    // Any failure to open, a missing key included, becomes false rather than an error, which
    // enable_autostart accepts.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, to_wide(key).c_str(), 0, KEY_SET_VALUE, handle.put()) != ERROR_SUCCESS) {
      return false;
    }
    const LSTATUS status = RegSetValueExW(handle.get(), to_wide(name).c_str(), 0, REG_BINARY, data.data(),
                                          static_cast<DWORD>(data.size()));
    if (status != ERROR_SUCCESS) return fail(os_error_text(static_cast<unsigned long>(status)));
    return true;
  }

  std::optional<std::string> read_string(std::string_view key, std::string_view name) override {
    auto bytes = read(key, name, RRF_RT_REG_SZ);
    if (!bytes) return std::nullopt;
    std::wstring wide(reinterpret_cast<const wchar_t*>(bytes->data()), bytes->size() / sizeof(wchar_t));
    while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
    return from_wide(wide);
  }

  std::optional<std::vector<std::uint8_t>> read_binary(std::string_view key, std::string_view name) override {
    return read(key, name, RRF_RT_REG_BINARY);
  }

 private:
  static std::optional<std::vector<std::uint8_t>> read(std::string_view key, std::string_view name, DWORD type) {
    std::wstring wkey = to_wide(key);
    std::wstring wname = to_wide(name);
    DWORD size = 0;
    // The first call passes no buffer and only learns the size; a missing value, or one of another
    // type, fails here and reads as absent.
    if (RegGetValueW(HKEY_CURRENT_USER, wkey.c_str(), wname.c_str(), type, nullptr, nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(size);
    if (RegGetValueW(HKEY_CURRENT_USER, wkey.c_str(), wname.c_str(), type, nullptr, bytes.data(), &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    // The second call may report fewer bytes than the first; the vector keeps only those.
    bytes.resize(size);
    return bytes;
  }
};

}  // namespace

UserRegistry& user_registry() {
  static Win32UserRegistry registry;
  return registry;
}

}  // namespace korvel
