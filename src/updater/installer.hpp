#pragma once
// How a verified package is started: its kind by its first bytes, and the installer's parameters.

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class PackageKind { Nsis, Msi, Zip };

// Nothing when the bytes are none of the three kinds ("invalid updater binary format").
std::optional<PackageKind> package_kind_of(std::span<const std::uint8_t> bytes);

enum class InstallMode { BasicUi, Quiet, Passive };
std::optional<InstallMode> install_mode_from_setting(std::string_view setting);  // "basicUi", "quiet", "passive"

enum class InstallerKind { Nsis, Msi };

// The parameter text for the installer: NSIS gets the mode switches, "/UPDATE", "/ARGS" and the
// program's own arguments; MSI gets "/i <package>" and the rest for msiexec. Every argument is
// quoted so that a blank or a quote in it cannot split it or add a switch.
std::string installer_parameters(InstallerKind kind, InstallMode mode, std::string_view package_path,
                                 std::span<const std::string> program_args);

// Replaces the endpoint variables, percent-encoded forms first.
std::string substitute_endpoint_variables(std::string_view endpoint, std::string_view current_version,
                                          std::string_view target, std::string_view arch,
                                          std::string_view bundle_type);

}  // namespace korvel
