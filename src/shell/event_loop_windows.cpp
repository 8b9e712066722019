#include "shell/event_loop.hpp"

#include "common/os_error.hpp"
#include "common/wide.hpp"
#include "common/win32_handle.hpp"
#include "config/product.hpp"
#include "shell/event_loop_windows.hpp"
#include "log/log.hpp"

#include <windows.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>

namespace korvel {
namespace {

constexpr UINT kRunPosted = WM_APP + 1;
const wchar_t* class_name() {
  static const std::wstring name = to_wide(std::string(kIdentifier) + "-loop");
  return name.c_str();
}

// Posted work reaches the main thread through a message-only window, so it also runs while the
// thread is inside a modal loop (a tray menu) that pumps messages.
class MessageEventLoop final : public EventLoop {
 public:
  explicit MessageEventLoop(std::function<void()> on_interrupt) : on_interrupt_(std::move(on_interrupt)) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &MessageEventLoop::window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = class_name();
    RegisterClassExW(&wc);
    window_.reset(
        CreateWindowExW(0, class_name(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr));
    if (!window_) {
      throw std::runtime_error("cannot create the event loop's message window: " + os_error_text(GetLastError()));
    }
    SetWindowLongPtrW(window_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }

  // The window goes with the loop, so a message still queued for it finds no loop to call; it is
  // unhooked from the loop first, as the members it would reach go before it.
  ~MessageEventLoop() override { SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0); }

  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    PostMessageW(window_.get(), kRunPosted, 0, 0);
  }

  int run() override {
    return pump_messages([](MSG& msg) { return GetMessageW(&msg, nullptr, 0, 0); },
                         [this] { return quit_code_; });
  }

  // The first code stands. A popup menu's modal loop (the tray's) may hold the thread when this
  // runs: it is ended here, and as it may swallow the WM_QUIT (Wine's does), run() also ends on
  // the code it finds once the dispatch that got here returns. The WM_QUIT still ends any other
  // modal loop on the way out.
  void quit(int code) override {
    if (quit_code_) return;
    quit_code_ = code;
    EndMenu();
    PostQuitMessage(code);
  }

  void interrupt() override {
    post([this] {
      if (on_interrupt_) on_interrupt_();
    });
  }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<MessageEventLoop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == kRunPosted) {
      if (self != nullptr) self->drain();
      return 0;
    }
    if (self != nullptr && handle_end_message(*self, message)) return 0;
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  void drain() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty() || quit_code_) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  std::function<void()> on_interrupt_;
  UniqueWindow window_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> quit_code_;  // main thread only
};

}  // namespace

int pump_messages(const std::function<BOOL(MSG&)>& get_message, const std::function<std::optional<int>()>& quit_code) {
  for (;;) {
    MSG msg{};
    const BOOL got = get_message(msg);
    if (got == 0) return static_cast<int>(msg.wParam);
    if (got < 0) {
      // Not a state the loop can leave by retrying: end with a failure status.
      const DWORD error = GetLastError();
      log::error(log::kRootTarget, "Failed to read the next window message: {}", os_error_text(error));
      return 1;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    if (const auto code = quit_code()) return *code;
  }
}

bool handle_end_message(EventLoop& loop, UINT message) {
  switch (message) {
    case WM_CLOSE:
      // DefWindowProcW would destroy the window and leave the process running without it: no
      // icon that answers, a held mutex whose window no later start can find, or (the loop's own
      // window) no posted work and no exit request that reaches the loop.
      loop.interrupt();
      return true;
    case WM_ENDSESSION:
      // Whatever the answer, the system may end the process as soon as this returns.
      log::flush();
      return true;
    default:
      return false;
  }
}

std::unique_ptr<EventLoop> make_event_loop(std::function<void()> on_interrupt) {
  return std::make_unique<MessageEventLoop>(std::move(on_interrupt));
}

}  // namespace korvel
