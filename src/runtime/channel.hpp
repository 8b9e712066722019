#pragma once
// Unbounded multi-producer channel: send never blocks and is safe from any thread, even OS callbacks.

#include "runtime/ready_source.hpp"
#include "runtime/select.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace korvel::rt {

// A shared handle: copies send to and receive from the same queue.
template <typename T>
class Channel {
 public:
  Channel() : state_(std::make_shared<State>()) {}

  // Queues `item` and wakes the waiting receivers; false (item dropped) once the channel is closed.
  bool send(T item) const {
    WakeBatch batch;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      state_->items.push_back(std::move(item));
      batch = state_->waiters.take_all();
    }
    batch.post_all();
    return true;
  }

  // Takes the oldest queued item without waiting; used for drains.
  std::optional<T> try_receive() const {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  // A select's branch, ready while an item is queued or once the channel is closed; the caller
  // takes the item after the select.
  Ready when_ready() const {
    State* raw = state_.get();
    return detail::ready_when(state_, [raw] { return !raw->items.empty() || raw->closed; });
  }

  // Waits for the next item; nullopt once the channel is closed and drained. A cancelled receive
  // throws operation_aborted and takes nothing.
  asio::awaitable<std::optional<T>> receive() const { return wait_receive(state_); }

  // Refuses further sends; queued items can still be taken.
  void close() const {
    WakeBatch batch;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      batch = state_->waiters.take_all();
    }
    batch.post_all();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  std::size_t waiter_count() const { return state_->waiter_count(); }

 private:
  struct State : WaitableState {
    std::deque<T> items;
    bool closed = false;
  };

  static asio::awaitable<std::optional<T>> wait_receive(std::shared_ptr<State> state) {
    auto* raw = state.get();
    for (;;) {
      co_await async_wait_until(state, [raw] { return !raw->items.empty() || raw->closed; }, asio::use_awaitable);
      // Cancelled after its wake, the receive leaves the item queued: nobody would get it.
      co_await detail::throw_if_wait_cancelled();
      std::lock_guard lock(raw->mutex);
      if (!raw->items.empty()) {
        std::optional<T> item(std::move(raw->items.front()));
        raw->items.pop_front();
        co_return item;
      }
      // Another receiver took it first.
      if (raw->closed) co_return std::nullopt;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace korvel::rt
