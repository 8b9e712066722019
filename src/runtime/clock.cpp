/*
 * Two Clock implementations built on the select machinery. SystemClock reads the operating
 * system's clocks and sleeps on Asio steady timers. It turns a select deadline into a
 * SystemDeadline source, which arms an ArmedTimer on the select's executor. ManualClock keeps
 * virtual steady and UTC time in a shared waitable state and keys each waiter by its deadline in
 * steady ticks. It moves only when a test calls advance, advance_to_next or set_utc, and each step
 * posts the waiters it makes due.
 */
#include "runtime/clock.hpp"

#include "runtime/ready_source.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

namespace korvel::rt {

// A zero or negative d gives a deadline at or before now, which both clocks' deadline checks
// already report as reached.
Ready Clock::ready_after(Duration d) {
  const SteadyTime now = steady_now();
  // Saturates instead of wrapping for "forever"-like durations.
  return ready_at(d > SteadyTime::max() - now ? SteadyTime::max() : now + d);
}

namespace {

// A steady timer on the select's executor, started when the select arms it.
class ArmedTimer final : public detail::Armed {
 public:
  ArmedTimer(const asio::any_io_executor& executor, SteadyTime deadline, detail::ErasedHandler wake)
      : timer_(executor, deadline) {
    auto shared = std::make_shared<Wake>();
    shared->handler = std::move(wake);
    wake_ = shared;
    // Only a normal expiry wakes the select; the cancel in disarm completes with an error and
    // posts nothing.
    timer_.async_wait([wake = std::move(shared)](std::error_code ec) {
      if (!ec) wake->give();
    });
  }

  // give and drop each move the handler out under the Wake's mutex, so when expiry and withdrawal
  // race, only one of them gets it.
  void disarm() override {
    if (const auto wake = wake_.lock()) wake->drop();
    timer_.cancel();
  }

 private:
  // Owned by the timer's completion alone, which may run while the select withdraws it: when the
  // io_context goes away with the timer pending, the wake goes with it, unposted, as a sleep's does.
  struct Wake {
    std::mutex mutex;
    detail::ErasedHandler handler;
    void give() {
      detail::ErasedHandler h;
      {
        std::lock_guard lock(mutex);
        h = std::move(handler);
      }
      h.post({});
    }
    void drop() {
      // h is declared before the lock, so the dropped handler is destroyed after the mutex is
      // released.
      detail::ErasedHandler h;
      std::lock_guard lock(mutex);
      h = std::move(handler);
    }
  };

  asio::steady_timer timer_;
  std::weak_ptr<Wake> wake_;
};

class SystemDeadline final : public detail::ReadySource {
 public:
  explicit SystemDeadline(SteadyTime deadline) : deadline_(deadline) {}

  bool poll() override { return std::chrono::steady_clock::now() >= deadline_; }

  std::unique_ptr<detail::Armed> arm(const asio::any_io_executor& executor, detail::ErasedHandler& wake) override {
    // Already past the deadline: no timer is started, and wake is left unmoved with the caller.
    if (poll()) return nullptr;
    return std::make_unique<ArmedTimer>(executor, deadline_, std::move(wake));
  }

 private:
  SteadyTime deadline_;
};

}  // namespace

UtcTime SystemClock::utc_now() const {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

SteadyTime SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> SystemClock::sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Ready SystemClock::ready_at(SteadyTime deadline) {
  return detail::ReadyAccess::make(std::make_shared<SystemDeadline>(deadline));
}

Clock& system_clock() {
  // Never destroyed: tasks may still sleep on it while the process ends.
  static SystemClock* const clock = new SystemClock();
  return *clock;
}

struct ManualClock::State : WaitableState {
  SteadyTime steady_now;
  UtcTime utc_now;
};

namespace {

// Waiters keep their deadline as the list key, in the steady clock's ticks.
std::int64_t key_of(SteadyTime t) { return t.time_since_epoch().count(); }
SteadyTime time_of(std::int64_t key) { return SteadyTime(Duration(key)); }

}  // namespace

ManualClock::ManualClock(std::function<void()> settle, UtcTime start_utc)
    : state_(std::make_shared<State>()), settle_(std::move(settle)) {
  // A steady origin far from zero, so code subtracting durations from "now" stays positive.
  state_->steady_now = SteadyTime(std::chrono::hours(1000));
  state_->utc_now = start_utc;
}

ManualClock::~ManualClock() {
  // The handlers are taken out under the lock but destroyed when abandoned leaves scope, after the
  // lock is released.
  std::vector<detail::ErasedHandler> abandoned;
  {
    std::lock_guard lock(state_->mutex);
    abandoned = state_->waiters.abandon_all();
  }
}

UtcTime ManualClock::utc_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->utc_now;
}

SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady_now;
}

asio::awaitable<void> ManualClock::sleep(Duration d) {
  const SteadyTime now = steady_now();
  // Saturates instead of wrapping for "forever"-like durations.
  const SteadyTime deadline = d > SteadyTime::max() - now ? SteadyTime::max() : now + d;
  return wait_until(state_, deadline);
}

// The state is held by value in the coroutine, so a pending wait keeps it alive; its deadline key
// lets next_deadline find it.
asio::awaitable<void> ManualClock::wait_until(std::shared_ptr<State> state, SteadyTime deadline) {
  auto* raw = state.get();
  co_await async_wait_until(state, [raw, deadline] { return raw->steady_now >= deadline; }, key_of(deadline),
                            asio::use_awaitable);
}

Ready ManualClock::ready_at(SteadyTime deadline) {
  auto* raw = state_.get();
  return detail::ready_when(state_, [raw, deadline] { return raw->steady_now >= deadline; }, key_of(deadline));
}

void ManualClock::advance(Duration d) {
  // The target is fixed before stepping, so a sleep registered while settling counts only if it
  // falls within it. With sleepers at now+5s and now+20s, advance(30s) steps to +5s and settles. A
  // new sleep at +10s is then taken next, then +20s, and finally +30s, while one registered at
  // +40s stays pending.
  const SteadyTime target = steady_now() + d;
  for (;;) {
    const auto next = next_deadline();
    if (!next || *next > target) break;
    step_to(*next);
  }
  step_to(target);
}

bool ManualClock::advance_to_next() {
  const auto next = next_deadline();
  if (!next) return false;
  // The max keeps steady time from moving backwards when the earliest key already lies behind now;
  // the step then only wakes due waiters.
  step_to(std::max(*next, steady_now()));
  return true;
}

void ManualClock::step_to(SteadyTime t) {
  WakeBatch batch;
  {
    std::lock_guard lock(state_->mutex);
    // A time not ahead of now changes nothing but still wakes every waiter whose key is at or
    // before now.
    if (t > state_->steady_now) {
      const auto delta = std::chrono::duration_cast<std::chrono::microseconds>(t - state_->steady_now);
      state_->utc_now += delta;
      state_->steady_now = t;
    }
    const std::int64_t now_key = key_of(state_->steady_now);
    batch = state_->waiters.take_if([now_key](std::int64_t key) { return key <= now_key; });
  }
  batch.post_all();
  settle();
}

void ManualClock::set_utc(UtcTime t) {
  std::lock_guard lock(state_->mutex);
  // No waiter is woken: every waiter's condition tests steady time only.
  state_->utc_now = t;
}

std::size_t ManualClock::pending_sleeps() const { return state_->waiter_count(); }

std::optional<SteadyTime> ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  std::optional<std::int64_t> best;
  state_->waiters.for_each_key([&best](std::int64_t key) {
    if (!best || key < *best) best = key;
  });
  if (!best) return std::nullopt;
  return time_of(*best);
}

std::optional<Duration> ManualClock::longest_pending_sleep() const {
  std::lock_guard lock(state_->mutex);
  std::optional<std::int64_t> farthest;
  state_->waiters.for_each_key([&farthest](std::int64_t key) {
    if (!farthest || key > *farthest) farthest = key;
  });
  if (!farthest) return std::nullopt;
  return time_of(*farthest) - state_->steady_now;
}

void ManualClock::settle() const {
  if (settle_) settle_();
}

}  // namespace korvel::rt
