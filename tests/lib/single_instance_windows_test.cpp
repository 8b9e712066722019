// The Windows hand-over window's checks of a WM_COPYDATA message, which comes from another
// process: another kind, data over the size cap and a null pointer with a non-zero size are
// refused before any byte is read; data without a terminating NUL are delivered. A child process
// takes the first-instance role (the named mutex would otherwise stay held by the test binary)
// and sends the messages to its own window.
// A WM_CLOSE from another process ends the first instance through its loop's interrupt and leaves
// the window in place; a start that may not open the mutex of an elevated instance still hands
// over to that instance's window.

#include "common/wide.hpp"
#include "common/win32_handle.hpp"
#include "lib/single_instance.hpp"
#include "shell/event_loop.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace korvel {
namespace {

// The instance objects of the test build: a copy of the program running beside the tests is not
// disturbed.
const InstanceNames kNames = own_instance_names();
const std::wstring kMutex = to_wide(kNames.mutex);
const std::wstring kClass = to_wide(kNames.window_class);
const std::wstring kTitle = to_wide(kNames.window_title);

HWND find_instance_window() { return FindWindowW(kClass.c_str(), kTitle.c_str()); }

int copydata_checks_main(const std::vector<std::string>&) {
  auto loop = make_event_loop(nullptr);
  std::vector<Handover> received;
  auto role = claim_single_instance(*loop, {"first"}, [&](Handover handover) { received.push_back(handover); });
  if (!role || *role != InstanceRole::First) return 3;
  HWND window = find_instance_window();
  if (window == nullptr) return 4;

  std::string data = "C:\\Users\\ana|C:\\app.exe|korvel-companion://auth?token=t";  // no NUL
  std::string big(kMaxHandoverBytes + 1, 'a');
  struct Case {
    const char* name;
    COPYDATASTRUCT message;
  };
  const Case cases[] = {
      {"other kind", {kHandoverKind + 1, static_cast<DWORD>(data.size()), data.data()}},
      {"over the cap", {kHandoverKind, static_cast<DWORD>(big.size()), big.data()}},
      {"null data with a size", {kHandoverKind, 16, nullptr}},
      {"no NUL", {kHandoverKind, static_cast<DWORD>(data.size()), data.data()}},
  };
  std::string report;
  for (const auto& c : cases) {
    // Sent from the window's own thread: the procedure sees this very structure.
    COPYDATASTRUCT message = c.message;
    const LRESULT result = SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&message));
    report += std::string(c.name) + ": " + (result ? "taken" : "refused") + ", " + std::to_string(received.size()) +
              " delivered\n";
  }
  if (received.size() == 1) {
    report += "cwd " + received[0].cwd + ";";
    for (const auto& arg : received[0].args) report += " arg " + arg + ";";
    report += "\n";
  }
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}
const bool copydata_registered = korvel::testing::register_child("copydata-checks", copydata_checks_main);

TEST(SingleInstanceWindow, RefusesWhatIsNotAHandoverAndTakesDataWithoutNul) {
  korvel::testing::TempDir dir;
  const auto output = dir.path() / "out.txt";
  korvel::testing::Subprocess child({korvel::testing::self_path().string(), "--child", "copydata-checks"}, {},
                                    output);
  ASSERT_EQ(child.wait_for(std::chrono::seconds(30)), 0) << korvel::testing::read_file(output);
  std::string report = korvel::testing::read_file(output);
  std::erase(report, '\r');
  EXPECT_EQ(report,
            "other kind: refused, 0 delivered\n"
            "over the cap: refused, 0 delivered\n"
            "null data with a size: refused, 0 delivered\n"
            "no NUL: taken, 1 delivered\n"
            "cwd C:\\Users\\ana; arg C:\\app.exe; arg korvel-companion://auth?token=t;\n");
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A first instance whose loop's interrupt ends it, as the program's does.
int close_target_main(const std::vector<std::string>&) {
  std::unique_ptr<EventLoop> loop;
  loop = make_event_loop([&loop] {
    say("INTERRUPT");
    loop->quit(0);
  });
  auto role = claim_single_instance(*loop, {"first"}, [](Handover) {});
  if (!role || *role != InstanceRole::First) return 3;
  HWND window = find_instance_window();
  if (window == nullptr) return 4;
  say("READY");
  const int code = loop->run();
  say(IsWindow(window) ? "window kept" : "window destroyed");
  return code;
}
const bool close_target_registered = korvel::testing::register_child("close-target", close_target_main);

TEST(SingleInstanceWindow, CloseFromAnotherProcessEndsThroughTheInterruptAndKeepsTheWindow) {
  korvel::testing::TempDir dir;
  const auto output = dir.path() / "out.txt";
  korvel::testing::Subprocess child({korvel::testing::self_path().string(), "--child", "close-target"}, {}, output);
  const std::string ready = korvel::testing::wait_for_output(
      output, [](const std::string& s) { return s.find("READY") != std::string::npos; });
  ASSERT_NE(ready.find("READY"), std::string::npos) << ready;
  HWND window = find_instance_window();
  ASSERT_NE(window, nullptr);
  // The session's end only flushes: it is answered, and nothing ends.
  EXPECT_EQ(SendMessageW(window, WM_ENDSESSION, TRUE, 0), 0);
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
  const auto code = child.wait_for(std::chrono::seconds(20));
  std::string report = korvel::testing::read_file(output);
  std::erase(report, '\r');
  EXPECT_EQ(code, 0) << report;
  EXPECT_EQ(report, "READY\nINTERRUPT\nwindow kept\n");
}

// Frees what ConvertStringSecurityDescriptorToSecurityDescriptorW allocated.
struct LocalFreeDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};

// Stands in for an elevated first instance: it holds the named mutex under a DACL that denies
// everyone (the creator's handle keeps its access), and shows a window of the hand-over's class
// and title that reports the hand-over it receives.
int elevated_instance_main(const std::vector<std::string>&) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;GA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return 3;
  }
  const std::unique_ptr<void, LocalFreeDeleter> descriptor_owner(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const korvel::UniqueHandleW mutex(CreateMutexW(&attributes, TRUE, kMutex.c_str()));
  const DWORD mutex_error = GetLastError();
  if (!mutex || mutex_error == ERROR_ALREADY_EXISTS) return 4;

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass.c_str();
  wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
    if (message == WM_COPYDATA) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      if (data->dwData == kHandoverKind) {
        auto handover = decode_handover(std::string_view(static_cast<const char*>(data->lpData), data->cbData));
        if (!handover) return FALSE;
        std::string line = "HANDOVER";
        for (const auto& arg : handover->args) line += " " + arg;
        say(line);
        PostQuitMessage(0);
        return TRUE;
      }
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  };
  if (RegisterClassExW(&wc) == 0) return 5;
  const korvel::UniqueWindow window(CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, kTitle.c_str(),
                                                    WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr));
  if (!window) return 6;
  say("READY");
  const UINT_PTR timer = SetTimer(nullptr, 0, 20000, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER && msg.wParam == timer) {
      say("NO HANDOVER");
      return 7;
    }
    DispatchMessageW(&msg);
  }
  return 0;
}
const bool elevated_registered = korvel::testing::register_child("elevated-instance", elevated_instance_main);

// A second start against it: claims the role with the program's own code.
int second_start_main(const std::vector<std::string>&) {
  auto loop = make_event_loop(nullptr);
  auto role = claim_single_instance(*loop, {"C:\\app.exe", "korvel-companion://auth?token=t"}, [](Handover) {});
  if (!role) {
    say("FAILED " + role.error());
    return 3;
  }
  say(*role == InstanceRole::HandedOver ? "HANDED OVER" : *role == InstanceRole::First ? "FIRST" : "ORDINARY");
  return 0;
}
const bool second_start_registered = korvel::testing::register_child("second-start", second_start_main);

TEST(SingleInstanceWindow, MutexOfAnElevatedInstanceThatCannotBeOpenedStillHandsOver) {
  korvel::testing::TempDir dir;
  const auto first_output = dir.path() / "first.txt";
  korvel::testing::Subprocess first({korvel::testing::self_path().string(), "--child", "elevated-instance"}, {},
                                    first_output);
  const std::string ready = korvel::testing::wait_for_output(
      first_output, [](const std::string& s) { return s.find("READY") != std::string::npos; });
  ASSERT_NE(ready.find("READY"), std::string::npos) << ready;

  // The premise: this process may not open the mutex.
  {
    const korvel::UniqueHandleW opened(CreateMutexW(nullptr, FALSE, kMutex.c_str()));
    const DWORD error = GetLastError();
    ASSERT_FALSE(opened);
    ASSERT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }

  const auto second_output = dir.path() / "second.txt";
  korvel::testing::Subprocess second({korvel::testing::self_path().string(), "--child", "second-start"}, {},
                                     second_output);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(20)), 0) << korvel::testing::read_file(second_output);
  std::string second_report = korvel::testing::read_file(second_output);
  std::erase(second_report, '\r');
  EXPECT_EQ(second_report, "HANDED OVER\n");

  EXPECT_EQ(first.wait_for(std::chrono::seconds(20)), 0) << korvel::testing::read_file(first_output);
  std::string first_report = korvel::testing::read_file(first_output);
  std::erase(first_report, '\r');
  EXPECT_EQ(first_report, "READY\nHANDOVER C:\\app.exe korvel-companion://auth?token=t\n");
}

}  // namespace
}  // namespace korvel
