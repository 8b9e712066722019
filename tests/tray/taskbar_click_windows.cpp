// Plays the taskbar against a running program: finds its tray window and posts the icon events
// the shell sends for a click (NIN_SELECT) and for a right click (WM_CONTEXTMENU), checks that each
// opens the popup menu, closes the first with Escape and chooses the last entry ("Quit") of the
// second with the keyboard. Ends with 0 once the menu took the choice; the caller then checks how
// the program ended.
//   korvel-taskbar-click.exe

#include "tray/tray_windows.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

namespace {

// The class of every popup menu window.
constexpr wchar_t kMenuClass[] = L"#32768";

// The program's visible popup menu, if one is open. Not FindWindowW: a hidden menu window of
// the system may come first.
struct MenuSearch {
  DWORD process = 0;
  HWND found = nullptr;
};

BOOL CALLBACK match_menu(HWND window, LPARAM search_address) {
  auto* search = reinterpret_cast<MenuSearch*>(search_address);
  wchar_t name[16] = {};
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == search->process && IsWindowVisible(window) && GetClassNameW(window, name, 16) > 0 &&
      lstrcmpW(name, kMenuClass) == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

DWORD tray_process = 0;

HWND visible_menu() {
  MenuSearch search{tray_process, nullptr};
  EnumWindows(&match_menu, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Polls `done` every 50 ms for up to `seconds`.
template <typename Check>
bool wait_until(Check done, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    Sleep(50);
  }
  return done();
}

HWND wait_for_menu() {
  HWND menu = nullptr;
  wait_until([&] { return (menu = visible_menu()) != nullptr; }, 15);
  return menu;
}

// The shell's version-4 callback: event and icon id in lParam, the anchor point in wParam.
bool post_icon_event(HWND tray, UINT event) {
  const WPARAM anchor = MAKEWPARAM(40, 40);
  return PostMessageW(tray, korvel::kTrayCallbackMessage, anchor, MAKELPARAM(event, korvel::kTrayIconId)) != 0;
}

// A key as the keyboard delivers it: the menu's modal loop reads it from its thread's queue and
// turns Enter into the character that chooses the selected entry.
void press(HWND window, WPARAM key) {
  PostMessageW(window, WM_KEYDOWN, key, 1);
  PostMessageW(window, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001));
}

int failure(const char* what) {
  std::fprintf(stderr, "taskbar click: %s (error %lu)\n", what, GetLastError());
  return 1;
}

}  // namespace

int main() {
  HWND tray = nullptr;
  wait_until([&] { return (tray = FindWindowW(korvel::tray_window_class(), nullptr)) != nullptr; }, 15);
  if (tray == nullptr) return failure("no tray window");
  GetWindowThreadProcessId(tray, &tray_process);
  if (visible_menu() != nullptr) return failure("a popup menu is open before any click");

  if (!post_icon_event(tray, NIN_SELECT)) return failure("cannot post NIN_SELECT");
  HWND menu = wait_for_menu();
  if (menu == nullptr) return failure("NIN_SELECT opened no popup menu");
  std::printf("taskbar click: NIN_SELECT opened the menu\n");
  press(menu, VK_ESCAPE);
  if (!wait_until([] { return visible_menu() == nullptr; }, 15)) return failure("Escape did not close the menu");

  if (!post_icon_event(tray, WM_CONTEXTMENU)) return failure("cannot post WM_CONTEXTMENU");
  menu = wait_for_menu();
  if (menu == nullptr) return failure("WM_CONTEXTMENU opened no popup menu");
  std::printf("taskbar click: WM_CONTEXTMENU opened the menu\n");
  // With nothing selected, Up selects the last entry.
  press(menu, VK_UP);
  press(menu, VK_RETURN);
  if (!wait_until([] { return visible_menu() == nullptr; }, 15)) return failure("Enter did not close the menu");
  std::printf("taskbar click: chose the last entry\n");
  std::fflush(stdout);
  return 0;
}
