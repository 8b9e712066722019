/*
 * Counts notifications in a generation number kept with the waiter list under one mutex.
 * when_changed compares it against a generation the caller read earlier, so a notify that lands
 * before the wait is armed still makes the branch ready at once.
 */
#include "runtime/change_signal.hpp"

#include "runtime/ready_source.hpp"

namespace korvel::rt {

struct ChangeSignal::State : WaitableState {
  std::uint64_t generation = 0;
};

ChangeSignal::ChangeSignal() : state_(std::make_shared<State>()) {}

void ChangeSignal::notify() const {
  WakeBatch batch;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    batch = state_->waiters.take_all();
  }
  batch.post_all();
}

std::uint64_t ChangeSignal::generation() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation;
}

Ready ChangeSignal::when_changed(std::uint64_t seen) const {
  State* raw = state_.get();
  return detail::ready_when(state_, [raw, seen] { return raw->generation != seen; });
}

std::size_t ChangeSignal::waiter_count() const { return state_->waiter_count(); }

}  // namespace korvel::rt
