#pragma once

#include "common/result.hpp"
#include "lib/app.hpp"

#include <string>

namespace korvel {

// Creates the tray icon and its menu.
Result<void, std::string> build_tray(const AppHandle& app);

}  // namespace korvel
