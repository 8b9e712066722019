/*
 * Keeps the shutdown flag and its waiters in one shared state; raising it once wakes every
 * suspended wait and every armed select branch, each of which reads the flag under the same lock.
 */
#include "runtime/shutdown_token.hpp"

#include "runtime/ready_source.hpp"

#include <asio/use_awaitable.hpp>

namespace korvel::rt {

struct ShutdownToken::State : WaitableState {
  bool cancelled = false;
};

ShutdownToken::ShutdownToken() : state_(std::make_shared<State>()) {}

void ShutdownToken::cancel() const {
  WakeBatch batch;
  {
    std::lock_guard lock(state_->mutex);
    // A second raise returns here, so the waiters are taken only once.
    if (state_->cancelled) return;
    state_->cancelled = true;
    batch = state_->waiters.take_all();
  }
  // Completions go out only after the lock is released.
  batch.post_all();
}

bool ShutdownToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

asio::awaitable<void> ShutdownToken::cancelled() const { return wait_cancelled(state_); }

asio::awaitable<void> ShutdownToken::wait_cancelled(std::shared_ptr<State> state) {
  State* raw = state.get();
  co_await async_wait_until(state, [raw] { return raw->cancelled; }, asio::use_awaitable);
}

Ready ShutdownToken::when_cancelled() const {
  State* raw = state_.get();
  return detail::ready_when(state_, [raw] { return raw->cancelled; });
}

std::size_t ShutdownToken::waiter_count() const { return state_->waiter_count(); }

}  // namespace korvel::rt
