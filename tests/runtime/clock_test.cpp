#include "runtime/clock.hpp"
#include "runtime/shutdown_token.hpp"
#include "support/pool_task.hpp"
#include "support/virtual_time.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace korvel {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::VirtualTime;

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

TEST(RuntimeManualClock, ZeroSleepCompletesWithoutTimeMoving) {
  VirtualTime vt;
  std::vector<Wake> log;
  const auto origin = vt.clock().steady_now();
  vt.spawn(sleeper(vt.clock(), origin, "now", 0s, log));
  EXPECT_EQ(log, (std::vector<Wake>{{"now", 0s}}));
}

TEST(RuntimeManualClock, UtcMovesWithSteadyTimeAndCanBeSet) {
  using namespace std::chrono;
  VirtualTime vt;
  const rt::UtcTime start = sys_days{2024y / March / 31} + 1h;
  vt.clock().set_utc(start);
  vt.advance(90min);
  EXPECT_EQ(vt.clock().utc_now(), start + 90min);
}

TEST(RuntimeManualClock, CancelledSleepLeavesNoTimer) {
  VirtualTime vt;
  rt::ShutdownToken token;
  bool ended = false;
  vt.spawn([](rt::Clock& c, rt::ShutdownToken t, bool& e) -> asio::awaitable<void> {
    co_await (t.cancelled() || c.sleep(1h));
    e = true;
  }(vt.clock(), token.clone(), ended));
  EXPECT_EQ(vt.clock().pending_sleeps(), 1u);
  token.cancel();
  vt.settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(vt.clock().pending_sleeps(), 0u);
}

TEST(RuntimeUtcTime, LastMicrosecondOfYear9999DoesNotOverflow) {
  using namespace std::chrono;
  const rt::UtcTime last = sys_days{year{9999} / December / 31} + 23h + 59min + 59s + 999999us;
  EXPECT_EQ(last.time_since_epoch().count(), 253402300799999999LL);
  EXPECT_LT(last.time_since_epoch().count(), std::numeric_limits<std::int64_t>::max() / 30);
  const year_month_day day{floor<days>(last)};
  EXPECT_EQ(day, year{9999} / December / 31);

  VirtualTime vt;
  vt.clock().set_utc(last - 1h);
  vt.advance(1h);
  EXPECT_EQ(vt.clock().utc_now(), last);
}

TEST(RuntimeSystemClock, SleepEndsAndLosesASelectCleanly) {
  asio::thread_pool pool(2);
  auto& clock = rt::system_clock();
  const auto before = clock.utc_now();
  EXPECT_GT(before.time_since_epoch().count(), 0);
  rt::ShutdownToken token;
  token.cancel();
  auto done = testing::start_on(pool.get_executor(), [](rt::Clock& c, rt::ShutdownToken t) -> asio::awaitable<void> {
    co_await c.sleep(0s);
    auto r = co_await (t.cancelled() || c.sleep(1h));
    if (r.index() != 0) throw std::runtime_error("the one-hour sleep won");
  }(clock, token.clone()));
  ASSERT_EQ(done.wait_for(testing::kHangGuard), std::future_status::ready);
  done.get();
  pool.join();
}

}  // namespace
}  // namespace korvel
