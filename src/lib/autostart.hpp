#pragma once
// The per-user autostart entry: the Run value and its StartupApproved mark, rewritten at every
// start.

#include "common/result.hpp"
#include "config/product.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

inline constexpr char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kStartupApprovedKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// The program's value name in both keys.
inline constexpr std::string_view kAutostartValueName = kProductName;
// The value name this build writes: the program's own in the program; the test build's is apart,
// so its tests leave the entry of an installed copy alone.
std::string autostart_value_name();

// The executable's path in quotes, then the blank that separates it from the (no) arguments.
// Unquoted, a program planted at a prefix of a path with blanks would start at logon instead.
std::string autostart_command(std::string_view executable_path);

// 02 then eleven 00: Explorer's mark for an enabled entry.
std::array<std::uint8_t, 12> startup_approved_enabled();

// The current user's registry, as far as the autostart entry needs it.
class UserRegistry {
 public:
  virtual ~UserRegistry() = default;
  // Opens (creating when missing) `key` for setting values and writes a REG_SZ value.
  virtual Result<void, std::string> write_string(std::string_view key, std::string_view name, std::string_view data) = 0;
  // Writes a REG_BINARY value when `key` can be opened for setting values; false when it cannot.
  virtual Result<bool, std::string> write_binary_if_key_opens(std::string_view key, std::string_view name,
                                                              const std::vector<std::uint8_t>& data) = 0;
  virtual std::optional<std::string> read_string(std::string_view key, std::string_view name) = 0;
  virtual std::optional<std::vector<std::uint8_t>> read_binary(std::string_view key, std::string_view name) = 0;
};

// The real registry on Windows; on Linux a stand-in kept in memory for the life of the process.
UserRegistry& user_registry();

// Writes the Run value and, where Explorer keeps one, the enabled mark.
Result<void, std::string> enable_autostart(UserRegistry& registry, std::string_view executable_path);

// The autostart plug-in's state: the executable's path, taken once when the program starts.
class AutostartManager {
 public:
  explicit AutostartManager(std::string executable_path) : executable_path_(std::move(executable_path)) {}
  Result<void, std::string> enable() const { return enable_autostart(user_registry(), executable_path_); }

 private:
  std::string executable_path_;
};

}  // namespace korvel
