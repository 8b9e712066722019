#pragma once

#include "shell/app.hpp"

#include <string>

namespace korvel {

// Shows a desktop notification. Windows: a balloon on the tray icon (shown as a toast on Windows
// 10 and 11), posted to the main thread. Linux: a log line, and notify-send where present.
// Failures are dropped.
void show_notification(const AppHandle& app, std::string title, std::string body);

}  // namespace korvel
