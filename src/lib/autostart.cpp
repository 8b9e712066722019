/*
 * Builds the autostart entry's values and writes them through a UserRegistry: first the quoted
 * command under the Run key, then the enabled mark under the StartupApproved key, both under the
 * same value name.
 */
#include "lib/autostart.hpp"

#include "config/app_context.hpp"

namespace korvel {

std::string autostart_command(std::string_view executable_path) {
  std::string command;
  // Room for the two quotes and the trailing blank: a 20-character path gives a 23-character
  // command.
  command.reserve(executable_path.size() + 3);
  command.append("\"").append(executable_path).append("\" ");
  return command;
}

std::string autostart_value_name() { return std::string(kAutostartValueName) + std::string(state_name_suffix()); }

std::array<std::uint8_t, 12> startup_approved_enabled() { return {0x02}; }

Result<void, std::string> enable_autostart(UserRegistry& registry, std::string_view executable_path) {
  const std::string name = autostart_value_name();
  if (auto written = registry.write_string(kRunKey, name, autostart_command(executable_path)); !written) {
    return written;
  }
  auto mark = startup_approved_enabled();
  auto approved = registry.write_binary_if_key_opens(kStartupApprovedKey, name,
                                                     std::vector<std::uint8_t>(mark.begin(), mark.end()));
  if (!approved) return fail(approved.error());
  return {};
}

}  // namespace korvel
