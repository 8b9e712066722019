#pragma once
// Where the log file lives: "<LocalAppData>\<identifier>\logs" on Windows,
// "<XDG data home>/<identifier>/logs" on Linux.

#include "common/result.hpp"
#include "config/product.hpp"

#include <filesystem>
#include <string>

namespace korvel::log {

inline constexpr std::string_view kAppIdentifier = kIdentifier;

// The log directory (not created here), or why it cannot be determined.
Result<std::filesystem::path, std::string> default_log_dir();

}  // namespace korvel::log
