#pragma once
// What the Windows tray shows, read back from the system's objects (for checks and diagnostics).

#include "shell/app.hpp"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel {

// The tray's hidden window class, and the message the shell sends it for the icon's events
// (Shell_NotifyIconW version 4: the event in lParam's low word, the icon id in its high word, the
// anchor point in wParam). A test that plays the taskbar finds the window and posts these.
const wchar_t* tray_window_class();
inline constexpr UINT kTrayCallbackMessage = WM_APP + 10;
inline constexpr UINT kTrayIconId = 1;

struct Win32TrayState {
  bool window = false;      // the hidden window for the icon's messages exists
  bool icon_shown = false;  // the shell accepted the icon
  int icon_width = 0;       // the icon handed to the shell, in pixels
  int icon_height = 0;
  std::vector<std::string> menu_texts;  // as the menu holds them, separators empty
  std::vector<bool> menu_enabled;
};

// nullopt when no tray was built on `app`. Main thread.
std::optional<Win32TrayState> win32_tray_state(const AppHandle& app);

// Where the tray asks for its icon size: unless replaced, the system's (SM_CXSMICON at the window's
// DPI, or at the system's DPI where the system cannot tell one window's); nullptr restores that.
// For tests that play a monitor of another DPI. Main thread.
using TrayIconSizeSource = int (*)(HWND window);
void win32_tray_set_icon_size_source(TrayIconSizeSource source);

// Delivers the shell's "TaskbarCreated" broadcast to the tray's window, as after an Explorer restart.
void win32_tray_simulate_taskbar_created(const AppHandle& app);

}  // namespace korvel
