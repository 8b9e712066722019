#pragma once
// A wake-up signal with a generation number, so a wake given before the wait is never lost.

#include "runtime/select.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvel::rt {

class ChangeSignal {
 public:
  ChangeSignal();

  // Bumps the generation and wakes every waiter; callable from any thread.
  void notify() const;

  std::uint64_t generation() const;

  // Returns the generation as soon as it differs from `seen` (at once if it already does); a
  // cancelled wait throws operation_aborted.
  asio::awaitable<std::uint64_t> wait_changed(std::uint64_t seen) const;

  // A select's branch, ready once the generation differs from `seen`.
  Ready when_changed(std::uint64_t seen) const;

  std::size_t waiter_count() const;

 private:
  struct State;
  // A coroutine of its own holding the state, so the wait outlives the handle it was started from.
  static asio::awaitable<std::uint64_t> wait_generation(std::shared_ptr<State> state, std::uint64_t seen);
  std::shared_ptr<State> state_;
};

}  // namespace korvel::rt
