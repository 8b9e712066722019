#pragma once
// Suspended waiters of a primitive, each completed at most once: by a wake or by its own cancellation.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace korvel::rt {

namespace detail {

// A move-only, type-erased completion handler of signature void(std::error_code).
class ErasedHandler {
 public:
  ErasedHandler() = default;

  template <typename Handler>
  explicit ErasedHandler(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Hands the completion to the handler's own executor; the waiter never resumes on this stack.
  void post(std::error_code ec) {
    if (auto impl = std::move(impl_)) impl->post(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(std::error_code ec) = 0;
  };

  template <typename Handler>
  struct Impl final : Base {
    explicit Impl(Handler h)
        : work(asio::prefer(asio::get_associated_executor(h, asio::system_executor()),
                            asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}

    void post(std::error_code ec) override {
      auto ex = std::move(work);
      asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }

    // Keeps the waiter's executor busy while it waits, as any pending Asio operation does.
    std::decay_t<decltype(asio::prefer(
        std::declval<asio::associated_executor_t<Handler, asio::system_executor>>(),
        asio::execution::outstanding_work.tracked))>
        work;
    Handler handler;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace detail

// Handlers taken out of a waiter list under its owner's lock and completed after the lock is released.
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(WakeBatch&&) noexcept = default;
  WakeBatch& operator=(WakeBatch&&) noexcept = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch() { post_all(); }

  void add(detail::ErasedHandler handler) { handlers_.push_back(std::move(handler)); }
  std::size_t size() const noexcept { return handlers_.size(); }

  // Posts every completion as a success; call without holding the owner's lock.
  void post_all() {
    auto handlers = std::move(handlers_);
    handlers_.clear();
    for (auto& h : handlers) h.post({});
  }

 private:
  std::vector<detail::ErasedHandler> handlers_;
};

// The waiters of one primitive. Not locked by itself: its owner's mutex guards every call.
class WaiterList {
 public:
  using Id = std::uint64_t;

  // Ids come from an atomic counter so a waiter's cancellation can be armed before it is enqueued.
  Id next_id() noexcept { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // `key` is free for the owner (a deadline, for example); waiters stay in arrival order.
  void add(Id id, detail::ErasedHandler handler, std::int64_t key = 0) {
    waiters_.push_back(Waiter{id, key, std::move(handler)});
  }

  // Removes the waiter if it is still waiting; an empty handler means it was already completed.
  detail::ErasedHandler remove(Id id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        auto handler = std::move(it->handler);
        waiters_.erase(it);
        return handler;
      }
    }
    return {};
  }

  WakeBatch take_all() {
    WakeBatch batch;
    for (auto& w : waiters_) batch.add(std::move(w.handler));
    waiters_.clear();
    return batch;
  }

  // Takes the waiters whose key satisfies `pred`, in arrival order.
  template <typename Pred>
  WakeBatch take_if(Pred pred) {
    WakeBatch batch;
    std::vector<Waiter> kept;
    for (auto& w : waiters_) {
      if (pred(w.key))
        batch.add(std::move(w.handler));
      else
        kept.push_back(std::move(w));
    }
    waiters_ = std::move(kept);
    return batch;
  }

  // Takes every waiter without completing it; destroying the result abandons the waits.
  std::vector<detail::ErasedHandler> abandon_all() {
    std::vector<detail::ErasedHandler> handlers;
    for (auto& w : waiters_) handlers.push_back(std::move(w.handler));
    waiters_.clear();
    return handlers;
  }

  std::size_t size() const noexcept { return waiters_.size(); }
  bool empty() const noexcept { return waiters_.empty(); }

  template <typename F>
  void for_each_key(F f) const {
    for (const auto& w : waiters_) f(w.key);
  }

 private:
  struct Waiter {
    Id id;
    std::int64_t key;
    detail::ErasedHandler handler;
  };
  std::vector<Waiter> waiters_;
  std::atomic<Id> next_id_{1};
};

// The lock and the waiters of a primitive's shared state; primitives derive their state from it.
struct WaitableState {
  mutable std::mutex mutex;
  WaiterList waiters;

  std::size_t waiter_count() const {
    std::lock_guard lock(mutex);
    return waiters.size();
  }
};

namespace detail {

template <typename State>
class WaiterCancellation {
 public:
  WaiterCancellation(std::shared_ptr<State> state, WaiterList::Id id) : state_(std::move(state)), id_(id) {}

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    detail::ErasedHandler handler;
    {
      std::lock_guard lock(state_->mutex);
      handler = state_->waiters.remove(id_);
    }
    // Nothing left when the waiter was already woken: the wake's completion stands.
    handler.post(asio::error::operation_aborted);
  }

 private:
  std::shared_ptr<State> state_;
  WaiterList::Id id_;
};

}  // namespace detail

// Waits until `ready()` holds. `ready` runs under the state's lock together with the enqueue, so a
// wake between the check and the wait is never lost. Completes with success when ready or woken
// (the caller re-checks its condition), with operation_aborted when the operation is cancelled.
template <typename State, typename Ready, typename CompletionToken>
auto async_wait_until(std::shared_ptr<State> state, Ready ready, std::int64_t key, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::error_code)>(
      [](auto handler, std::shared_ptr<State> state, Ready ready, std::int64_t key) {
        // The cancellation is armed before the waiter becomes visible: once enqueued, a wake from
        // another thread may resume the waiter at once, and this frame must not touch it after that.
        const WaiterList::Id id = state->waiters.next_id();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<detail::WaiterCancellation<State>>(state, id);
        detail::ErasedHandler erased(std::move(handler));
        {
          std::lock_guard lock(state->mutex);
          if (!ready()) {
            state->waiters.add(id, std::move(erased), key);
            return;
          }
        }
        erased.post({});
      },
      token, std::move(state), std::move(ready), key);
}

template <typename State, typename Ready, typename CompletionToken>
auto async_wait_until(std::shared_ptr<State> state, Ready ready, CompletionToken&& token) {
  return async_wait_until(std::move(state), std::move(ready), 0, std::forward<CompletionToken>(token));
}

namespace detail {

// Throws operation_aborted when the calling wait was cancelled, even after its wake was given: a
// wait that consumes something (an item, a "seen" mark) must not do so when nobody gets its result.
inline asio::awaitable<void> throw_if_wait_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace detail

}  // namespace korvel::rt
