/*
 * Implements App's listeners, exit requests and exit hooks. Each method holds the mutex only to
 * copy or take the callbacks and calls them after releasing it, so a callback may itself call
 * listen, emit or on_exit without deadlocking on the non-recursive mutex.
 */
#include "shell/app.hpp"

namespace korvel {

App::App(EventLoop& loop, std::shared_ptr<rt::Runtime> runtime) : loop_(loop), runtime_(std::move(runtime)) {}

void App::listen(std::string event, std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace_back(std::move(event), std::move(listener));
}

bool App::emit(std::string_view event, const std::string& payload) {
  std::vector<std::function<void(const std::string&)>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, listener] : listeners_) {
      // Listeners are copied, so ones registered during this emit first run on the next emit.
      if (name == event) targets.push_back(listener);
    }
  }
  for (const auto& listener : targets) listener(payload);
  return !targets.empty();
}

void App::request_exit(std::optional<int> code) {
  // shared_from_this requires App to be owned by a shared_ptr and keeps it alive until the posted
  // work runs.
  loop_.post([self = shared_from_this(), code] {
    ExitRequest request(code);
    RunEvent event{RunEvent::Kind::ExitRequested, &request};
    self->dispatch(event);
    // With no run-event handler set, dispatch does nothing and the request always quits, with 0
    // when no code was given.
    if (!request.prevented()) self->loop_.quit(code.value_or(0));
  });
}

void App::on_exit(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  exit_hooks_.push_back(std::move(hook));
}

void App::dispatch(RunEvent& event) {
  if (run_event_handler_) run_event_handler_(shared_from_this(), event);
}

void App::run_exit_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the list, so a second call runs only hooks added since.
    hooks.swap(exit_hooks_);
  }
  for (auto& hook : hooks) hook();
}

}  // namespace korvel
