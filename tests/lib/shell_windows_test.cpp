// The program's exit on Windows while the tray's popup menu is open: the menu runs a modal loop of
// its own on the main thread, and an exit request that arrives inside it must still end the
// process. A child process plays the program's first instance with its own exit wiring (the
// loop's interrupt asks for an exit with 0, the real run-event handler, the real tray); this
// process plays the taskbar's click and then the close from outside.

#include "common/wide.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "lib/single_instance.hpp"
#include "runtime/executor.hpp"
#include "runtime/shutdown_token.hpp"
#include "shell/app.hpp"
#include "shell/event_loop.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "tray/tray.hpp"
#include "tray/tray_windows.hpp"

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace korvel {
namespace {

// The program's start and exit, as `run` wires them, with a tray whose window exists even where
// no notification area takes the icon.
int menu_instance_main(const std::vector<std::string>&) {
  AppHandle app;
  auto loop = make_event_loop([&app] {
    if (app) app->request_exit(0);
  });
  auto role = claim_single_instance(*loop, {"first"}, [](Handover) {});
  if (!role || *role != InstanceRole::First) return 3;
  auto runtime = std::shared_ptr<rt::Runtime>(new rt::Runtime(1, 1), [](rt::Runtime*) {});
  app = std::make_shared<App>(*loop, runtime);
  app->set_run_event_handler(on_run_event);
  (void)build_tray(app);
  const auto tray = win32_tray_state(app);
  if (!tray || !tray->window) return 4;
  app->manage(std::make_shared<rt::ShutdownToken>());
  std::fputs("READY\n", stdout);
  std::fflush(stdout);
  const int code = loop->run();
  RunEvent exit{RunEvent::Kind::Exit};
  app->dispatch(exit);
  end_process(*app, code);
}
const bool menu_instance_registered = korvel::testing::register_child("menu-instance", menu_instance_main);

struct WindowSearch {
  DWORD process = 0;
  const wchar_t* class_name = nullptr;
  bool visible_only = false;
  HWND found = nullptr;
};

BOOL CALLBACK match_window(HWND window, LPARAM search_address) {
  auto* search = reinterpret_cast<WindowSearch*>(search_address);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  wchar_t name[128] = {};
  if (process == search->process && (!search->visible_only || IsWindowVisible(window)) &&
      GetClassNameW(window, name, 128) > 0 && lstrcmpW(name, search->class_name) == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

// A top-level window of `process` with the class `class_name`; not FindWindowW, which might find
// a window of a running copy of the program.
HWND window_of(DWORD process, const wchar_t* class_name, bool visible_only = false) {
  WindowSearch search{process, class_name, visible_only, nullptr};
  EnumWindows(&match_window, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ShellExit, CloseWhileTheTrayMenuIsOpenEndsTheProgramOnce) {
  korvel::testing::TempDir dir;
  const auto output = dir.path() / "out.txt";
  korvel::testing::Subprocess child({korvel::testing::self_path().string(), "--child", "menu-instance"}, {}, output);
  const std::string ready = korvel::testing::wait_for_output(
      output, [](const std::string& s) { return s.find("READY") != std::string::npos; });
  ASSERT_NE(ready.find("READY"), std::string::npos) << ready;
  const DWORD process = GetProcessId(reinterpret_cast<HANDLE>(child.native_handle()));
  HWND tray = window_of(process, tray_window_class());
  ASSERT_NE(tray, nullptr);
  HWND instance = window_of(process, to_wide(own_instance_names().window_class).c_str());
  ASSERT_NE(instance, nullptr);

  // The taskbar's click (version 4: the event and the icon id in lParam, the anchor in wParam).
  ASSERT_TRUE(PostMessageW(tray, kTrayCallbackMessage, MAKEWPARAM(40, 40), MAKELPARAM(NIN_SELECT, kTrayIconId)));
  const std::string menu_open = korvel::testing::wait_for_output(
      output, [process](const std::string&) { return window_of(process, L"#32768", true) != nullptr; });
  ASSERT_NE(window_of(process, L"#32768", true), nullptr) << "the click opened no menu\n" << menu_open;

  // As taskkill without /F closes a program: WM_CLOSE to each of its windows, so a second request
  // follows the first while the program is already ending.
  ASSERT_TRUE(PostMessageW(instance, WM_CLOSE, 0, 0));
  ASSERT_TRUE(PostMessageW(tray, WM_CLOSE, 0, 0));
  const auto code = child.wait_for(std::chrono::seconds(10));
  const std::string out = korvel::testing::read_file(output);
  ASSERT_TRUE(code.has_value()) << "still running 10 s after the close\n" << out;
  EXPECT_EQ(*code, 0) << out;
  EXPECT_EQ(count(out, "App exiting, signalling background tasks to shut down"), 1u) << out;
}

}  // namespace
}  // namespace korvel
