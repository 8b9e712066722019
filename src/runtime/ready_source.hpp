#pragma once
// What stands behind a `Ready`: the runtime's primitives implement it, nobody else.

#include "runtime/select.hpp"
#include "runtime/waiter_list.hpp"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace korvel::rt::detail {

// A registration of a select's wake with one branch.
class Armed {
 public:
  virtual ~Armed() = default;
  // Withdraws the wake if it has not been given yet; never completes it.
  virtual void disarm() = 0;
};

class ReadySource {
 public:
  virtual ~ReadySource() = default;
  // Whether the branch is ready now. Takes nothing, marks nothing.
  virtual bool poll() = 0;
  // Registers `wake` (posted at most once, with success, when the branch may have become ready),
  // unless the branch is ready now: then nothing is registered, `wake` is left to the caller and the
  // result is null. The check and the registration are one step, so no wake falls between them.
  // `executor` is the select's. A registered wake dropped without being posted abandons the select.
  virtual std::unique_ptr<Armed> arm(const asio::any_io_executor& executor, ErasedHandler& wake) = 0;
};

struct ReadyAccess {
  static Ready make(std::shared_ptr<ReadySource> source) { return Ready(std::move(source)); }
  static const std::shared_ptr<ReadySource>& source(const Ready& r) { return r.source_; }
};

template <typename State>
class ArmedWaiter final : public Armed {
 public:
  ArmedWaiter(std::shared_ptr<State> state, WaiterList::Id id) : state_(std::move(state)), id_(id) {}

  void disarm() override {
    ErasedHandler withdrawn;
    {
      std::lock_guard lock(state_->mutex);
      withdrawn = state_->waiters.remove(id_);
    }
    // Dropped here, outside the lock, without a completion.
  }

 private:
  std::shared_ptr<State> state_;
  WaiterList::Id id_;
};

// A branch over a primitive's waiter list: ready while `ready()` holds under the state's lock.
// `key` is the waiter's key in the list (a deadline for the manual clock).
template <typename State, typename Pred>
class WaiterSource final : public ReadySource {
 public:
  WaiterSource(std::shared_ptr<State> state, Pred ready, std::int64_t key)
      : state_(std::move(state)), ready_(std::move(ready)), key_(key) {}

  bool poll() override {
    std::lock_guard lock(state_->mutex);
    return ready_();
  }

  std::unique_ptr<Armed> arm(const asio::any_io_executor&, ErasedHandler& wake) override {
    // Allocated first: once the wake is in the list, nothing here may fail.
    const WaiterList::Id id = state_->waiters.next_id();
    auto armed = std::make_unique<ArmedWaiter<State>>(state_, id);
    {
      std::lock_guard lock(state_->mutex);
      if (ready_()) return nullptr;
      state_->waiters.add(id, std::move(wake), key_);
    }
    return armed;
  }

 private:
  std::shared_ptr<State> state_;
  Pred ready_;
  std::int64_t key_;
};

template <typename State, typename Pred>
Ready ready_when(std::shared_ptr<State> state, Pred ready, std::int64_t key = 0) {
  return ReadyAccess::make(std::make_shared<WaiterSource<State, Pred>>(std::move(state), std::move(ready), key));
}

}  // namespace korvel::rt::detail
