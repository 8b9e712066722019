/*
 * Checks the clocks behind rt::Clock. The manual clock in VirtualTime wakes sleepers only as
 * advance moves time, in deadline order and at their exact deadlines; it carries UTC along with
 * steady time and drops a cancelled sleep's timer. The system clock test repeats the cancellation
 * check on a real io_context, and one test bounds the microsecond count of the latest UTC value.
 */
#include "runtime/clock.hpp"
#include "support/virtual_time.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::VirtualTime;

// Each wake is logged as a name and the steady time since origin, so expectations don't depend on
// the clock's starting value.
struct Wake {
  std::string name;
  rt::Duration at;  // steady time since the test began
  bool operator==(const Wake&) const = default;
};

asio::awaitable<void> sleeper(rt::Clock& clock, rt::SteadyTime origin, std::string name, rt::Duration d,
                              std::vector<Wake>& log) {
  co_await clock.sleep(d);
  log.push_back({name, clock.steady_now() - origin});
}

// b1 and b2 share a deadline and wake in the order they started. longest_pending_sleep is the time
// left to the furthest deadline: 30s at start, 5s after advancing 25s.
TEST(RuntimeManualClock, SleepersWakeInDeadlineOrderAtTheirDeadlines) {
  VirtualTime vt;
  auto& clock = vt.clock();
  const auto origin = clock.steady_now();
  std::vector<Wake> log;
  vt.spawn(sleeper(clock, origin, "c", 30s, log));
  vt.spawn(sleeper(clock, origin, "a", 10s, log));
  vt.spawn(sleeper(clock, origin, "b1", 20s, log));
  vt.spawn(sleeper(clock, origin, "b2", 20s, log));
  EXPECT_EQ(clock.pending_sleeps(), 4u);
  EXPECT_EQ(clock.next_deadline(), origin + 10s);
  EXPECT_EQ(clock.longest_pending_sleep(), rt::Duration(30s));

  vt.advance(25s);
  EXPECT_EQ(log, (std::vector<Wake>{{"a", 10s}, {"b1", 20s}, {"b2", 20s}}));
  EXPECT_EQ(clock.steady_now() - origin, rt::Duration(25s));
  EXPECT_EQ(clock.longest_pending_sleep(), rt::Duration(5s));

  vt.advance(5s);
  EXPECT_EQ(log.back(), (Wake{"c", 30s}));
  EXPECT_EQ(clock.pending_sleeps(), 0u);
  EXPECT_EQ(clock.next_deadline(), std::nullopt);
  EXPECT_EQ(clock.longest_pending_sleep(), std::nullopt);
}

// Each wake starts a fresh 7s sleep inside the same advance; by 20s the ticks at 7s and 14s have
// run, and the third, due at 21s, is still pending.
TEST(RuntimeManualClock, SleepStartedDuringAnAdvanceIsHonouredWithinIt) {
  VirtualTime vt;
  auto& clock = vt.clock();
  const auto origin = clock.steady_now();
  std::vector<Wake> log;
  vt.spawn([](rt::Clock& c, rt::SteadyTime o, std::vector<Wake>& l) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      co_await c.sleep(7s);
      l.push_back({"tick", c.steady_now() - o});
    }
  }(clock, origin, log));
  vt.advance(20s);
  EXPECT_EQ(log, (std::vector<Wake>{{"tick", 7s}, {"tick", 14s}}));
  EXPECT_EQ(clock.next_deadline(), origin + 21s);
}

// A zero sleep finishes during spawn, with no advance.
TEST(RuntimeManualClock, ZeroSleepCompletesWithoutTimeMoving) {
  VirtualTime vt;
  std::vector<Wake> log;
  const auto origin = vt.clock().steady_now();
  vt.spawn(sleeper(vt.clock(), origin, "now", 0s, log));
  EXPECT_EQ(log, (std::vector<Wake>{{"now", 0s}}));
}

// Advancing 90 minutes moves UTC by the same 90 minutes from the value set.
TEST(RuntimeManualClock, UtcMovesWithSteadyTimeAndCanBeSet) {
  using namespace std::chrono;
  VirtualTime vt;
  const rt::UtcTime start = sys_days{2024y / March / 31} + 1h;
  vt.clock().set_utc(start);
  vt.advance(90min);
  EXPECT_EQ(vt.clock().utc_now(), start + 90min);
}

// Cancelling ends the task as aborted and removes its timer, so a later advance past the deadline
// wakes nothing.
TEST(RuntimeManualClock, CancelledSleepLeavesNoTimer) {
  VirtualTime vt;
  asio::cancellation_signal cancel;
  std::vector<Wake> log;
  vt.spawn(sleeper(vt.clock(), vt.clock().steady_now(), "cancelled", 1h, log), cancel);
  EXPECT_EQ(vt.clock().pending_sleeps(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  vt.settle();
  EXPECT_EQ(vt.failures(), std::vector<std::string>{"task: aborted"});
  EXPECT_EQ(vt.clock().pending_sleeps(), 0u);
  vt.advance(2h);
  EXPECT_TRUE(log.empty());
}

// The count is in microseconds: 253402300799999999, about 2.53e17, stays under one thirtieth of
// the int64 maximum, about 3.07e17, and the value still converts back to its calendar day.
TEST(RuntimeUtcTime, LastMicrosecondOfYear9999DoesNotOverflow) {
  using namespace std::chrono;
  const rt::UtcTime last = sys_days{year{9999} / December / 31} + 23h + 59min + 59s + 999999us;
  EXPECT_EQ(last.time_since_epoch().count(), 253402300799999999LL);
  EXPECT_LT(last.time_since_epoch().count(), std::numeric_limits<std::int64_t>::max() / 30);
  const year_month_day day{floor<days>(last)};
  EXPECT_EQ(day, year{9999} / December / 31);

  // Reaching the same value by advancing the manual clock gives exactly the same time point.
  VirtualTime vt;
  vt.clock().set_utc(last - 1h);
  vt.advance(1h);
  EXPECT_EQ(vt.clock().utc_now(), last);
}

// A real sleep ends; a cancelled one ends at once with operation_aborted, leaving the io_context
// without work.
TEST(RuntimeSystemClock, SleepEndsAndACancelledOneLeavesNoTimer) {
  asio::io_context io;
  auto& clock = rt::system_clock();
  EXPECT_GT(clock.utc_now().time_since_epoch().count(), 0);
  asio::cancellation_signal cancel;
  bool slept = false;
  bool aborted = false;
  asio::co_spawn(
      io,
      [](rt::Clock& c, bool& s, bool& a) -> asio::awaitable<void> {
        co_await c.sleep(1ms);
        s = true;
        try {
          co_await c.sleep(1h);
        } catch (const std::system_error& e) {
          a = e.code() == asio::error::operation_aborted;
        }
      }(clock, slept, aborted),
      asio::bind_cancellation_slot(cancel.slot(), [](const std::exception_ptr&) {}));
  // run_one until the 1ms sleep ends, leaving the task suspended in the 1h sleep.
  while (!slept && io.run_one() > 0) {
  }
  ASSERT_TRUE(slept);
  cancel.emit(asio::cancellation_type::terminal);
  // run returns only once no work is left, so finishing right after the cancel shows the 1h timer
  // was removed and the sleep threw operation_aborted.
  io.run();
  EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace korvel
