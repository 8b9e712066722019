#pragma once
// The `install` command: "install --enrollment-key <key> --user-email <address>".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

struct InstallValues {
  std::string enrollment_key;
  std::string user_email;
  friend bool operator==(const InstallValues&, const InstallValues&) = default;
};

struct InstallArgs {
  std::optional<InstallValues> values;  // present only when both values were given
  std::vector<std::string> unknown_flags;
  friend bool operator==(const InstallArgs&, const InstallArgs&) = default;
};

// `args` is a process's argument list, program path first. Nothing when it is no install command.
std::optional<InstallArgs> parse_install_args(const std::vector<std::string>& args);

// Trims Unicode white space; empty after trimming counts as absent.
std::optional<std::string> trim_arg(std::optional<std::string_view> text);

// Reports a parsed command; the enrollment key appears only as its preview.
void log_install_args(const std::optional<InstallArgs>& parsed);

}  // namespace korvel
