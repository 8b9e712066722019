#include "shell/event_loop_windows.hpp"

#include "shell/event_loop.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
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
  EXPECT_EQ(pump_messages(std::ref(script)), 1);
  EXPECT_EQ(script.calls, 2u);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find("[korvel_companion_lib][ERROR] Failed to read the next window message: "),
            std::string::npos)
      << capture.lines()[0];
  EXPECT_NE(capture.lines()[0].find("(os error 1400)"), std::string::npos) << capture.lines()[0];
}

TEST(WindowsMessageLoop, QuitMessageGivesItsCode) {
  ScriptedMessages script{{{1, message_of(WM_NULL), 0}, {0, message_of(WM_QUIT, 7), 0}}};
  EXPECT_EQ(pump_messages(std::ref(script)), 7);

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

}  // namespace
}  // namespace korvel
