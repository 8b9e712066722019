#pragma once
// The clock seam: wall-clock time, steady time and cancellable sleeps, real or virtual.

#include "runtime/select.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace korvel::rt {

// Microseconds since the Unix epoch in 64 bits: room for far more than the year 9999.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime utc_now() const = 0;
  virtual SteadyTime steady_now() const = 0;
  // Completes after `d` (at once for zero or less); a cancelled sleep throws operation_aborted.
  virtual asio::awaitable<void> sleep(Duration d) = 0;
  // A select's branch, ready once steady time reaches `deadline`.
  virtual Ready ready_at(SteadyTime deadline) = 0;
  // As `ready_at`, `d` from now (ready at once for zero or less).
  Ready ready_after(Duration d);
};

// The operating system's clocks and Asio's steady timer on the caller's executor.
class SystemClock final : public Clock {
 public:
  UtcTime utc_now() const override;
  SteadyTime steady_now() const override;
  asio::awaitable<void> sleep(Duration d) override;
  Ready ready_at(SteadyTime deadline) override;
};

// The process-wide real clock.
Clock& system_clock();

// Virtual time for tests: nothing moves until `advance`, and sleepers wake in deadline order.
class ManualClock final : public Clock {
 public:
  // `settle` runs the test's executor until nothing is ready (for example polling an io_context);
  // `advance` calls it after every wake so that work started by a woken sleeper runs, and new
  // sleeps it registers are honoured, before time moves on.
  explicit ManualClock(std::function<void()> settle = {},
                       UtcTime start_utc = UtcTime{std::chrono::hours(24 * 365 * 30)});
  // Pending sleeps can never end once their clock is gone: they are abandoned, as Asio abandons
  // the operations of a destroyed io_context.
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  UtcTime utc_now() const override;
  SteadyTime steady_now() const override;
  asio::awaitable<void> sleep(Duration d) override;
  Ready ready_at(SteadyTime deadline) override;

  // Moves both clocks forward by `d`, stepping from deadline to deadline and settling at each.
  void advance(Duration d);
  // Moves to the next pending deadline (if any) and wakes its sleepers.
  bool advance_to_next();
  // Sets the wall clock only; steady time and pending sleeps stay where they are.
  void set_utc(UtcTime t);

  std::size_t pending_sleeps() const;
  std::optional<SteadyTime> next_deadline() const;
  // The time left until the farthest pending deadline.
  std::optional<Duration> longest_pending_sleep() const;

 private:
  struct State;
  static asio::awaitable<void> wait_until(std::shared_ptr<State> state, SteadyTime deadline);
  void step_to(SteadyTime t);
  void settle() const;

  std::shared_ptr<State> state_;
  std::function<void()> settle_;
};

}  // namespace korvel::rt
