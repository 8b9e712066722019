#include "shell/event_loop_windows.hpp"

#include "common/win32_handle.hpp"
#include "shell/event_loop.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace korvel {
namespace {

// Stands in for GetMessageW: hands out the scripted results one per call.
struct ScriptedMessages {
  struct Step {
    BOOL result;
    MSG message;
    DWORD error;
  };
  std::vector<Step> steps;
  std::size_t calls = 0;

  BOOL operator()(MSG& msg) {
    const Step& step = steps.at(calls++);
    msg = step.message;
    if (step.result < 0) SetLastError(step.error);
    return step.result;
  }
};

std::optional<int> no_quit() { return std::nullopt; }

MSG message_of(UINT kind, WPARAM wparam = 0) {
  MSG msg{};
  msg.message = kind;
  msg.wParam = wparam;
  return msg;
}

TEST(WindowsMessageLoop, ReadErrorEndsTheLoopWithAFailureAndAnErrorLine) {
  korvel::testing::LogCapture capture;
  // Whatever the failed read left behind is not an exit code.
  ScriptedMessages script{{{1, message_of(WM_NULL), 0}, {-1, message_of(WM_QUIT, 77), ERROR_INVALID_WINDOW_HANDLE}}};
  EXPECT_EQ(pump_messages(std::ref(script), no_quit), 1);
  EXPECT_EQ(script.calls, 2u);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find("[korvel_companion_lib][ERROR] Failed to read the next window message: "),
            std::string::npos)
      << capture.lines()[0];
  EXPECT_NE(capture.lines()[0].find("(os error 1400)"), std::string::npos) << capture.lines()[0];
}

TEST(WindowsMessageLoop, QuitMessageGivesItsCode) {
  ScriptedMessages script{{{1, message_of(WM_NULL), 0}, {0, message_of(WM_QUIT, 7), 0}}};
  EXPECT_EQ(pump_messages(std::ref(script), no_quit), 7);

  // A quit asked for during a dispatch ends the loop after it, with no WM_QUIT to read.
  ScriptedMessages no_quit_message{{{1, message_of(WM_NULL), 0}, {1, message_of(WM_NULL), 0}}};
  EXPECT_EQ(pump_messages(std::ref(no_quit_message),
                          [&] { return no_quit_message.calls == 2 ? std::optional<int>(4) : std::nullopt; }),
            4);
  EXPECT_EQ(no_quit_message.calls, 2u);

  // The real loop, ended through quit().
  auto loop = make_event_loop(nullptr);
  loop->post([&loop] { loop->quit(5); });
  EXPECT_EQ(loop->run(), 5);
}

// An outside end request from another thread reaches `on_interrupt` on the loop's own thread.
TEST(WindowsMessageLoop, InterruptRunsOnInterruptOnTheLoopThread) {
  std::unique_ptr<EventLoop> loop;
  DWORD ran_on = 0;
  loop = make_event_loop([&] {
    ran_on = GetCurrentThreadId();
    loop->quit(0);
  });
  std::thread([&loop] { loop->interrupt(); }).join();
  EXPECT_EQ(ran_on, 0u) << "not before the loop runs";
  EXPECT_EQ(loop->run(), 0);
  EXPECT_EQ(ran_on, GetCurrentThreadId());
}

// The loop's own message-only window, not one of another process (a running copy of the program).
HWND own_loop_window() {
  HWND window = nullptr;
  while ((window = FindWindowExW(HWND_MESSAGE, window, L"com.korvel.companion-loop", nullptr)) != nullptr) {
    if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) return window;
  }
  return nullptr;
}

// Ends a loop that nothing else would end any more (a menu left open included), so a failure shows
// as a code instead of a hang.
struct Watchdog {
  static constexpr int kCode = 99;
  static inline bool fired = false;
  Watchdog()
      : timer(SetTimer(nullptr, 0, 10000, [](HWND, UINT, UINT_PTR, DWORD) {
          fired = true;
          EndMenu();
          PostQuitMessage(kCode);
        })) {}
  ~Watchdog() { KillTimer(nullptr, timer); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  UINT_PTR timer;
};

// A WM_CLOSE that reaches the loop's own window is an end request like one on the program's other
// windows; the window stays, so what is posted afterwards still runs.
TEST(WindowsMessageLoop, CloseOnItsOwnWindowIsAnInterruptAndTheLoopStillRuns) {
  std::unique_ptr<EventLoop> loop;
  int interrupts = 0;
  std::optional<bool> window_kept;
  HWND window = nullptr;
  loop = make_event_loop([&] {
    ++interrupts;
    loop->post([&] {
      window_kept = IsWindow(window) != FALSE;
      loop->quit(5);
    });
  });
  window = own_loop_window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
  const Watchdog watchdog;
  EXPECT_EQ(loop->run(), 5);
  EXPECT_EQ(interrupts, 1);
  EXPECT_EQ(window_kept, true);
}

// A popup menu (the tray's) runs a modal loop of its own inside the loop's dispatch; work posted
// meanwhile runs inside it. A quit from there ends the menu and then the loop, whether or not the
// menu's loop passes the WM_QUIT on.
TEST(WindowsMessageLoop, QuitInsideAMenuEndsTheMenuAndTheLoop) {
  auto loop = make_event_loop(nullptr);
  const UniqueWindow owner(CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                           GetModuleHandleW(nullptr), nullptr));
  ASSERT_TRUE(owner);
  const UniqueMenu menu(CreatePopupMenu());
  ASSERT_TRUE(menu);
  ASSERT_TRUE(AppendMenuW(menu.get(), MF_STRING, 1, L"Quit"));
  bool quit_asked = false;
  bool menu_ended = false;
  loop->post([&] {
    loop->post([&] {
      quit_asked = true;
      loop->quit(6);
    });
    SetForegroundWindow(owner.get());
    TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_NONOTIFY, 10, 10, 0, owner.get(), nullptr);
    menu_ended = true;
  });
  const Watchdog watchdog;
  EXPECT_EQ(loop->run(), 6);
  EXPECT_TRUE(quit_asked);
  EXPECT_TRUE(menu_ended);
  EXPECT_FALSE(Watchdog::fired) << "the menu stayed open";
}

}  // namespace
}  // namespace korvel
