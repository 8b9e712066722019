#pragma once
// A wake-up signal with a generation number, so a wake given before the wait is never lost.

#include "runtime/select.hpp"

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

  // A select's branch, ready once the generation differs from `seen`.
  Ready when_changed(std::uint64_t seen) const;

  std::size_t waiter_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvel::rt
