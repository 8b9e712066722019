#pragma once
// What the tray needs of the operating system; bound in tray_windows.cpp and tray_linux.cpp.

#include "common/result.hpp"
#include "shell/app.hpp"
#include "tray/tray.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace korvel {

struct TrayIconOptions {
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string tooltip;
  std::shared_ptr<TrayMenu> menu;
  // Called on the main thread with the clicked item's id.
  std::function<void(const std::string& id)> on_menu_event;
};

// Shows the icon with its menu (opened by a left or a right click) for the life of the process.
// Main thread.
Result<void, std::string> create_tray_icon(const AppHandle& app, TrayIconOptions options);

// Opens `url` in the user's default browser without a command interpreter. Main thread.
Result<void, std::string> open_in_browser(const std::string& url);

}  // namespace korvel
