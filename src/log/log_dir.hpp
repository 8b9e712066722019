#pragma once
// Where the log file lives: "<LocalAppData>\com.korvel.companion\logs" on Windows,
// "<XDG data home>/com.korvel.companion/logs" on Linux.

#include "common/result.hpp"

#include <filesystem>
#include <string>

namespace korvel::log {

inline constexpr std::string_view kAppIdentifier = "com.korvel.companion";

// The log directory (not created here), or why it cannot be determined.
Result<std::filesystem::path, std::string> default_log_dir();

}  // namespace korvel::log
