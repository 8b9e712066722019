#pragma once
// Watch channel: one publisher holding the latest value, followers waking on every publish.

#include "runtime/ready_source.hpp"
#include "runtime/select.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace korvel::rt {

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;

namespace detail {

template <typename T>
struct WatchState : WaitableState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;
  std::uint64_t version = 0;
  bool closed = false;
};

}  // namespace detail

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

// Follower of a watch channel; copies share nothing but the channel and start with the same seen version.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver clone() const { return *this; }

  // The current value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The current value, marking it seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // True once the sender is gone; an unseen value may still be left.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // A select's branch, ready once a value newer than the one seen now is published or the sender
  // is gone. It marks nothing: the caller reads and marks the value after the select.
  Ready when_changed() const {
    auto* raw = state_.get();
    const std::uint64_t seen = seen_;
    return detail::ready_when(state_, [raw, seen] { return raw->version != seen || raw->closed; });
  }

  // True once a publish happened after the seen one (marking the latest seen; several publishes
  // count as one change); false when the sender is gone and nothing new is left. The receiver
  // must outlive the wait.
  asio::awaitable<bool> changed() { return wait_changed(state_, this); }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);

  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  static asio::awaitable<bool> wait_changed(std::shared_ptr<detail::WatchState<T>> state, WatchReceiver* self) {
    auto* raw = state.get();
    for (;;) {
      const std::uint64_t seen = self->seen_;
      co_await async_wait_until(state, [raw, seen] { return raw->version != seen || raw->closed; },
                                asio::use_awaitable);
      co_await detail::throw_if_wait_cancelled();
      std::lock_guard lock(raw->mutex);
      if (raw->version != self->seen_) {
        self->seen_ = raw->version;
        co_return true;
      }
      if (raw->closed) co_return false;
    }
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

// Publishing end of a watch channel; its destruction closes the channel.
template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Replaces the value and wakes every follower, also when the value is equal to the old one.
  void send(T value) {
    send_modify([&value](T& current) { current = std::move(value); });
  }

  // Read-modify-write under the channel's lock, then wakes every follower.
  template <typename F>
  void send_modify(F modify) {
    WakeBatch batch;
    {
      std::lock_guard lock(state_->mutex);
      modify(state_->value);
      ++state_->version;
      batch = state_->waiters.take_all();
    }
    batch.post_all();
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new follower that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

  std::size_t waiter_count() const { return state_->waiter_count(); }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    WakeBatch batch;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      batch = state_->waiters.take_all();
    }
    batch.post_all();
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// A watch channel holding `initial`; the first follower has seen it.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace korvel::rt
