#pragma once
// The application-wide cancellation signal: cloned into every long-lived loop, raised once at exit.

#include "runtime/select.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace korvel::rt {

class ShutdownToken {
 public:
  ShutdownToken();

  // Another handle on the same signal.
  ShutdownToken clone() const { return *this; }

  // Raises the signal; idempotent and callable from any thread.
  void cancel() const;

  bool is_cancelled() const;

  // Completes once the signal is raised (at once if it already was); a cancelled wait throws
  // operation_aborted.
  asio::awaitable<void> cancelled() const;

  // A select's branch, ready once the signal is raised.
  Ready when_cancelled() const;

  // Waits still suspended on the signal.
  std::size_t waiter_count() const;

 private:
  struct State;
  // A coroutine of its own holding the state, so the wait outlives the handle it was started from.
  static asio::awaitable<void> wait_cancelled(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace korvel::rt
