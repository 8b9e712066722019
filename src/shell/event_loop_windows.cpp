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
  MessageEventLoop() {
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
    return pump_messages([](MSG& msg) { return GetMessageW(&msg, nullptr, 0, 0); });
  }

  void quit(int code) override {
    quitting_ = true;
    PostQuitMessage(code);
  }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kRunPosted) {
      if (auto* self = reinterpret_cast<MessageEventLoop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) self->drain();
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  void drain() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty() || quitting_) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  UniqueWindow window_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool quitting_ = false;
};

}  // namespace

int pump_messages(const std::function<BOOL(MSG&)>& get_message) {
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
  }
}

std::unique_ptr<EventLoop> make_event_loop(std::function<void()>) {
  return std::make_unique<MessageEventLoop>();
}

}  // namespace korvel
