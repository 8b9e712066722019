#pragma once
// A task started now whose result is awaited later, as one branch of a select among others.

#include "runtime/ready_source.hpp"
#include "runtime/select.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace korvel::rt {

template <typename T>
class Pending {
 public:
  // Starts `task` on `executor`, which must be the caller's own: `cancel` signals it from there.
  Pending(asio::any_io_executor executor, asio::awaitable<T> task) : state_(std::make_shared<State>()) {
    state_->executor = executor;
    // The completion holds the state too: the signal whose slot the task listens on must outlive it.
    asio::co_spawn(executor, run(state_, std::move(task)),
                   asio::bind_cancellation_slot(state_->signal.slot(), [state = state_](const std::exception_ptr&) {}));
  }
  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) = delete;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  // A result nobody will take is not worth waiting for.
  ~Pending() {
    if (state_) cancel();
  }

  // A select's branch, ready once the task has ended.
  Ready when_done() const {
    State* raw = state_.get();
    return detail::ready_when(state_, [raw] { return raw->done; });
  }

  bool done() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // What the task gave, or the exception it ended with; only once it is done, and only once.
  T take() {
    std::optional<T> value;
    std::exception_ptr error;
    {
      std::lock_guard lock(state_->mutex);
      value = std::move(state_->value);
      error = state_->error;
      state_->value.reset();
    }
    if (error) std::rethrow_exception(error);
    if (!value) throw std::logic_error("the task's result was taken already, or it is still running");
    return std::move(*value);
  }

  // Asks the task to stop. It still ends on its own, and `when_done` becomes ready then.
  void cancel() const {
    if (done()) return;
    asio::dispatch(state_->executor, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
  }

 private:
  struct State : WaitableState {
    asio::any_io_executor executor;
    asio::cancellation_signal signal;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };

  static asio::awaitable<void> run(std::shared_ptr<State> state, asio::awaitable<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      error = std::current_exception();
    }
    WakeBatch batch;
    {
      std::lock_guard lock(state->mutex);
      state->value = std::move(value);
      state->error = error;
      state->done = true;
      batch = state->waiters.take_all();
    }
    batch.post_all();
  }

  std::shared_ptr<State> state_;
};

}  // namespace korvel::rt
