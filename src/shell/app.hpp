#pragma once
// The program's own small application shell: managed state (one value per type, the first
// registration wins), application events with listeners, work posted to the main thread, and
// exit requests delivered as run events.

#include "shell/event_loop.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

namespace rt {
class Runtime;
}

class App;
using AppHandle = std::shared_ptr<App>;

// An exit request; one without a code can be refused.
class ExitRequest {
 public:
  explicit ExitRequest(std::optional<int> code) : code_(code) {}
  std::optional<int> code() const { return code_; }
  void prevent_exit() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  std::optional<int> code_;
  bool prevented_ = false;
};

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind;
  ExitRequest* exit_request = nullptr;  // set for ExitRequested
};

using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;

class App : public std::enable_shared_from_this<App> {
 public:
  App(EventLoop& loop, std::shared_ptr<rt::Runtime> runtime);

  // Registers `value` unless a value of its type is present; true when it was registered.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return state_.emplace(type_key<T>(), std::shared_ptr<void>(std::move(value))).second;
  }

  // The managed value of type T, or null when none is registered.
  template <typename T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    auto it = state_.find(type_key<T>());
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Application events: listeners run on the main thread, in registration order.
  void listen(std::string event, std::function<void(const std::string& payload)> listener);
  // Main thread only. False when no listener took the event.
  bool emit(std::string_view event, const std::string& payload);

  void post(std::function<void()> work) { loop_.post(std::move(work)); }

  // Callable from any thread; the request reaches the run-event handler on the main thread.
  void request_exit(std::optional<int> code);

  // Runs on the main thread right before the process ends (the tray removes its icon).
  void on_exit(std::function<void()> hook);

  rt::Runtime& runtime() { return *runtime_; }

  // Used by the shell: the run-event handler and the loop's end.
  void set_run_event_handler(RunEventHandler handler) { run_event_handler_ = std::move(handler); }
  void dispatch(RunEvent& event);
  void run_exit_hooks();
  EventLoop& loop() { return loop_; }

 private:
  // One address per type. Not std::type_index: mingw's type_info ordering is inconsistent for
  // types in anonymous namespaces, which breaks an ordered map keyed on it.
  template <typename T>
  static const void* type_key() {
    static const char key = 0;
    return &key;
  }

  EventLoop& loop_;
  std::shared_ptr<rt::Runtime> runtime_;
  RunEventHandler run_event_handler_;
  mutable std::mutex mutex_;
  std::map<const void*, std::shared_ptr<void>> state_;
  std::vector<std::pair<std::string, std::function<void(const std::string&)>>> listeners_;
  std::vector<std::function<void()>> exit_hooks_;
};

}  // namespace korvel
