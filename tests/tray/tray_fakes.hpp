#pragma once
// An application with no shell behind it (posted work queues up until drained) and a tray whose
// menu records every text the view writes.

#include "shell/app.hpp"
#include "shell/event_loop.hpp"
#include "tray/tray.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

class QueueEventLoop final : public EventLoop {
 public:
  int interrupts = 0;  // interrupt() only counts: the test decides what an outside end request does

  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  int run() override {
    drain();
    return code_;
  }
  void quit(int code) override { code_ = code; }
  void interrupt() override { ++interrupts; }
  void drain() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  int code_ = 0;
};

// The tray's handles over a menu that records (item id, text) for every change.
struct FakeTray {
  std::shared_ptr<TrayMenu> menu = std::make_shared<TrayMenu>(tray_menu_entries());
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> writes =
      std::make_shared<std::vector<std::pair<std::string, std::string>>>();

  FakeTray() {
    auto entries = menu->entries();
    menu->set_observer([entries, writes = writes](std::size_t position, const std::string& text) {
      writes->emplace_back(entries.at(position).id, text);
    });
  }

  void install(App& app) const {
    app.manage(std::make_shared<TrayHandles>(TrayHandles{std::make_shared<TrayMenuItem>(menu, "status"),
                                                         std::make_shared<TrayMenuItem>(menu, "auth"), menu}));
  }
};

}  // namespace korvel::testing
