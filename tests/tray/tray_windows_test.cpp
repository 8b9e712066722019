// The real tray under Wine's null graphics driver: a hidden window, a menu and an icon handed to
// Shell_NotifyIconW. Where no notification area accepts the icon, build_tray must fail cleanly.

#include "tray/notification.hpp"
#include "tray/tray.hpp"
#include "tray/tray_view.hpp"
#include "tray/tray_windows.hpp"

#include "shell/app.hpp"
#include "shell/event_loop.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <iostream>
#include <string_view>

namespace korvel {
namespace {

// Runs the main thread's messages until what was posted so far has run.
void pump(App& app, EventLoop&) {
  bool done = false;
  app.post([&done] { done = true; });
  MSG msg;
  while (!done && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

TEST(TrayWindows, BuildsTheRealTrayAndAppliesAView) {
  testing::LogCapture log;
  auto loop = make_event_loop(nullptr);
  auto app = std::make_shared<App>(*loop, nullptr);
  auto built = build_tray(app);
  auto handles = app->try_state<TrayHandles>();
  ASSERT_TRUE(handles) << "the handles are filled before the icon is created";
  auto state = win32_tray_state(app);
  ASSERT_TRUE(state) << (built ? std::string("built") : built.error());

  if (!built) {
    // No notification area took the icon: the error names the step, and nothing is left shown.
    std::cout << "build_tray failed here: " << built.error() << "\n";
    EXPECT_FALSE(built.error().empty());
    EXPECT_FALSE(state->icon_shown);
    show_notification(app, "Korvel Companion", "dropped");
    apply_tray_view(app, TrayView{"Status: Not signed in", false});
    pump(*app, *loop);
    EXPECT_EQ(handles->status_item->text(), "Status: Not signed in");
    app->run_exit_hooks();
    return;
  }

  EXPECT_TRUE(state->window);
  EXPECT_TRUE(state->icon_shown);
  EXPECT_EQ(state->menu_texts, (std::vector<std::string>{"Status: Checking...", "", "Sign In...", "", "Quit"}));
  ASSERT_EQ(state->menu_enabled.size(), 5u);
  EXPECT_FALSE(state->menu_enabled[0]) << "the status line is greyed";
  EXPECT_TRUE(state->menu_enabled[2]);
  EXPECT_TRUE(state->menu_enabled[4]);

  // Texts reach the menu through the main thread; an "&" shows as itself, not as a mnemonic.
  apply_tray_view(app, TrayView{"Seen on-site today at R&D", true});
  EXPECT_EQ(win32_tray_state(app)->menu_texts[0], "Status: Checking...") << "not before the main thread runs it";
  pump(*app, *loop);
  state = win32_tray_state(app);
  EXPECT_EQ(state->menu_texts[0], "Seen on-site today at R&&D");
  EXPECT_EQ(state->menu_texts[2], "Sign Out");
  EXPECT_FALSE(state->menu_enabled[0]) << "the status line stays greyed";

  show_notification(app, "Korvel Companion",
                    "Please sign in using the tray menu to enable the Korvel Companion functions.");
  pump(*app, *loop);

  win32_tray_simulate_taskbar_created(app);
  EXPECT_TRUE(win32_tray_state(app)->icon_shown) << "the icon comes back after Explorer restarts";

  app->run_exit_hooks();
  state = win32_tray_state(app);
  EXPECT_FALSE(state->window);
  EXPECT_FALSE(state->icon_shown);
  EXPECT_TRUE(state->menu_texts.empty());
}

// The shell gets the icon at the notification area's size, not the 64-pixel source, and a new
// one at the new size after the taskbar comes back (perhaps on a monitor of another DPI).
int g_icon_size = 0;
int icon_size_stand_in(HWND) { return g_icon_size; }

struct IconSizeStandIn {
  IconSizeStandIn() { win32_tray_set_icon_size_source(&icon_size_stand_in); }
  ~IconSizeStandIn() { win32_tray_set_icon_size_source(nullptr); }
  IconSizeStandIn(const IconSizeStandIn&) = delete;
  IconSizeStandIn& operator=(const IconSizeStandIn&) = delete;
};

TEST(TrayWindows, TheIconHasTheNotificationAreasSize) {
  {
    auto loop = make_event_loop(nullptr);
    auto app = std::make_shared<App>(*loop, nullptr);
    (void)build_tray(app);  // where no notification area takes it, the icon is built all the same
    const auto state = win32_tray_state(app);
    ASSERT_TRUE(state);
    // This test program declares no DPI awareness, so its windows are at 96 DPI.
    EXPECT_EQ(state->icon_width, GetSystemMetrics(SM_CXSMICON));
    EXPECT_EQ(state->icon_height, GetSystemMetrics(SM_CXSMICON));
    EXPECT_NE(state->icon_width, 64);
    app->run_exit_hooks();
  }

  g_icon_size = 20;  // 125 %
  const IconSizeStandIn stand_in;
  auto loop = make_event_loop(nullptr);
  auto app = std::make_shared<App>(*loop, nullptr);
  const bool built = build_tray(app).ok();
  auto state = win32_tray_state(app);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->icon_width, 20);
  EXPECT_EQ(state->icon_height, 20);

  g_icon_size = 32;  // 200 %
  win32_tray_simulate_taskbar_created(app);
  state = win32_tray_state(app);
  EXPECT_EQ(state->icon_width, 32);
  EXPECT_EQ(state->icon_height, 32);
  EXPECT_EQ(state->icon_shown, built);
  app->run_exit_hooks();
}

// This thread's tray window; a copy of the program running beside the tests has one of the same class,
// and is sent nothing.
HWND own_tray_window() {
  HWND found = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM out) -> BOOL {
        wchar_t name[256];
        if (GetClassNameW(window, name, 256) == 0 || std::wstring_view(name) != tray_window_class()) return TRUE;
        *reinterpret_cast<HWND*>(out) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// A close-by-window tool posts WM_CLOSE to the tray's window: the program is asked to end through
// its loop's interrupt, as "Quit" would end it, and the window (with the icon that answers through
// it) stays until then. The end of the session leaves both alone.
TEST(TrayWindows, CloseFromOutsideEndsThroughTheInterruptAndKeepsTheWindow) {
  int interrupts = 0;
  auto loop = make_event_loop([&interrupts] { ++interrupts; });
  auto app = std::make_shared<App>(*loop, nullptr);
  auto built = build_tray(app);  // without a notification area the window still exists
  HWND window = own_tray_window();
  ASSERT_NE(window, nullptr) << (built ? std::string("built") : built.error());
  const bool shown = win32_tray_state(app)->icon_shown;

  EXPECT_EQ(SendMessageW(window, WM_ENDSESSION, TRUE, 0), 0);
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
  pump(*app, *loop);  // the close comes first: the interrupt it queues runs in the same drain
  EXPECT_EQ(interrupts, 1);
  EXPECT_TRUE(IsWindow(window));
  auto state = win32_tray_state(app);
  EXPECT_TRUE(state->window);
  EXPECT_EQ(state->icon_shown, shown);
  app.reset();
  EXPECT_FALSE(IsWindow(window)) << "the tray's owner still takes the window down";
}

TEST(TrayWindows, NotificationWithoutATrayIsDropped) {
  auto loop = make_event_loop(nullptr);
  auto app = std::make_shared<App>(*loop, nullptr);
  show_notification(app, "Korvel Companion", "nobody shows this");
  pump(*app, *loop);
  EXPECT_FALSE(win32_tray_state(app));
}

}  // namespace
}  // namespace korvel
