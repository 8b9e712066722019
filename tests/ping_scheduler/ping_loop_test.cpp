/*
 * Drives ping_loop on virtual time against the rig's fake service, tokens and log capture. LoopRig
 * spawns the loop with a shutdown token and sets a shared flag when the coroutine returns, so each
 * test can see whether the loop ended. The tests check several behaviours: each sleep is at most a
 * minute, and one ping goes out on the pass that finds it due. A wall clock jumped past the due
 * time is caught within a minute. After sign-out the loop parks with no timer. A schedule change
 * signalled between the loop's read and its wait still wakes it. Shutdown ends the loop at once
 * while it waits, but only after a ping already in flight.
 */
#include "ping_scheduler/ping_scheduler.hpp"

#include "ping_scheduler/scheduler_fakes.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace korvel {
namespace {

using namespace std::chrono;
using testing::SchedulerRig;

// Hour resolution is enough here; utc(2024, 5, 1) is midnight.
rt::UtcTime utc(int y, unsigned m, unsigned d, int h = 0) {
  return rt::UtcTime(sys_days(year{y} / month{m} / day{d}).time_since_epoch() + hours(h));
}

struct LoopRig : SchedulerRig {
  using SchedulerRig::SchedulerRig;

  // The coroutine lambda takes the scheduler, token and flag as parameters rather than captures,
  // so copies live in the coroutine frame after the temporary lambda is gone. ended is set only
  // when ping_loop returns.
  void start_loop() {
    vt.spawn(
        [](std::shared_ptr<PingScheduler> s, rt::ShutdownToken t, std::shared_ptr<bool> ended) -> asio::awaitable<void> {
          co_await ping_loop(std::move(s), std::move(t));
          *ended = true;
        }(scheduler, shutdown, ended),
        "ping_loop");
  }
  // Runs set_auth_state(SignedOut) on the loop's executor, as a real sign-out would, so its
  // schedule change reaches the waiting loop.
  void sign_out() {
    vt.spawn([](std::shared_ptr<PingScheduler> s) -> asio::awaitable<void> {
      co_await s->set_auth_state(AuthState::SignedOut);
    }(scheduler));
  }
  // Pending timers on the virtual clock; 0 means the loop waits on the change signal or shutdown
  // alone.
  std::size_t sleeps() { return vt.clock().pending_sleeps(); }

  rt::ShutdownToken shutdown;
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

// The first ping, at midnight, is answered with 03:00Z, so the next one is due three hours on.
// Answers then run out, and the fake succeeds with an empty response, which plans four hours
// ahead.
TEST(PingLoop, StepsAtMostAMinuteAndPingsOnceWhenDue) {
  LoopRig rig;
  rig.vt.clock().set_utc(utc(2024, 5, 1));
  rig.api->answer(PingResponse{"2024-05-01T03:00:00Z", {}});
  ASSERT_TRUE(rig.ping().ok());
  rig.start_loop();

  // Checks at each 10 s step from 0 to 2h59m50s that no early ping went out and no pending sleep
  // exceeds a minute.
  for (auto elapsed = seconds(0); elapsed < hours(3) - seconds(10); elapsed += seconds(10)) {
    ASSERT_EQ(rig.api->sent(), 1u) << elapsed.count();
    const auto longest = rig.vt.clock().longest_pending_sleep();
    ASSERT_TRUE(longest.has_value());
    ASSERT_LE(*longest, seconds(60));
    rig.vt.advance(seconds(10));
  }
  // This brings the clock to 2h59m59.999s: one millisecond short of due, so still one ping.
  rig.vt.advance(seconds(9) + milliseconds(999));
  EXPECT_EQ(rig.api->sent(), 1u);
  rig.vt.advance(milliseconds(1));
  EXPECT_EQ(rig.api->sent(), 2u) << "the ping runs on the pass that finds it due";
  // That ping named no time: the next is four hours on, exactly one more.
  rig.vt.advance(hours(4) - seconds(1));
  EXPECT_EQ(rig.api->sent(), 2u);
  rig.vt.advance(seconds(1));
  EXPECT_EQ(rig.api->sent(), 3u);
  EXPECT_FALSE(rig.logs.contains("Schedule changed")) << "the loop's own pings do not wake it";

  // Cancelling and then settling lets the parked coroutine return, which sets ended.
  rig.shutdown.cancel();
  rig.vt.settle();
  EXPECT_TRUE(*rig.ended);
}

// The setup ping plans four hours ahead. Jumping the wall clock five hours without running timers
// leaves the loop in a sleep of at most a minute; once that sleep ends, the loop rereads the clock
// and pings.
TEST(PingLoop, WallClockPastTheDueTimePingsWithinAMinute) {
  LoopRig rig;
  ASSERT_TRUE(rig.ping().ok());
  rig.start_loop();
  // A clock set forward past the due time.
  rig.vt.clock().set_utc(rig.now() + hours(5));
  rig.vt.advance(seconds(60));
  EXPECT_EQ(rig.api->sent(), 2u);
  rig.shutdown.cancel();
  rig.vt.settle();
}

// Sign-out clears the schedule: the single timer goes away, and even 60 days of virtual time bring
// no new ping or end.
TEST(PingLoop, ParkedWithNoTimerAfterSetAuthState) {
  LoopRig rig;
  ASSERT_TRUE(rig.ping().ok());
  rig.start_loop();
  ASSERT_EQ(rig.sleeps(), 1u);

  rig.sign_out();

  EXPECT_TRUE(rig.logs.contains("Schedule changed, recalculating next ping time"));
  EXPECT_TRUE(rig.logs.contains("No ping scheduled, waiting for sign-in or shutdown"));
  EXPECT_EQ(rig.sleeps(), 0u) << "no timer while nothing is scheduled";
  rig.vt.advance(hours(24 * 60));
  EXPECT_EQ(rig.api->sent(), 1u);
  EXPECT_FALSE(*rig.ended);
  rig.shutdown.cancel();
  rig.vt.settle();
  EXPECT_TRUE(*rig.ended);
}

// Starts signed out, so the loop logs its parking line. The hook then runs a whole post_auth_ping
// to completion on a separate io_context, inside the log call, before the loop reaches its wait. A
// waiter count of 0 at that point confirms that the notify came before the wait.
TEST(PingLoop, WokenByPostAuthPingEvenWhenSignalledBeforeTheWait) {
  LoopRig rig(AuthState::SignedOut);
  // A whole sign-in ping runs after the loop has read the empty schedule and before its wait:
  // its success must still end the wait that follows.
  bool signalled_before_wait = false;
  rig.logs.on_line([&](std::string_view line) {
    if (line.find("No ping scheduled, waiting for sign-in or shutdown") == std::string_view::npos) return;
    // The hook clears itself first, because the ping it runs logs lines that would otherwise
    // re-enter it.
    rig.logs.on_line(nullptr);
    asio::io_context elsewhere;
    asio::co_spawn(elsewhere, post_auth_ping(rig.scheduler), asio::detached);
    elsewhere.run();
    signalled_before_wait = rig.scheduler->schedule_changed().waiter_count() == 0;
  });
  rig.start_loop();

  ASSERT_TRUE(signalled_before_wait);
  EXPECT_TRUE(rig.logs.contains("Post-auth ping completed successfully"));
  // Exactly one wake: the early notify is seen once and is neither lost nor repeated.
  EXPECT_EQ(rig.logs.count("Schedule changed, recalculating next ping time"), 1u);
  ASSERT_EQ(rig.sleeps(), 1u) << "the loop now waits for the planned ping";
  EXPECT_LE(*rig.vt.clock().longest_pending_sleep(), seconds(60));
  // The post-auth ping got an empty answer, so the next ping is four hours on: the second request
  // overall.
  rig.vt.advance(hours(4));
  EXPECT_EQ(rig.api->sent(), 2u);
  rig.shutdown.cancel();
  rig.vt.settle();
}

// Here the hook only notifies, with nothing scheduled. The loop must wake once, reread, find the
// schedule still empty and log the parking line a second time.
TEST(PingLoop, WakeBetweenTheReadAndTheWaitIsNotLost) {
  LoopRig rig(AuthState::SignedOut);
  // The line is logged after the loop has read the schedule and before it waits: a change
  // signalled right there must still end the wait that follows.
  bool signalled = false;
  rig.logs.on_line([&](std::string_view line) {
    if (!signalled && line.find("No ping scheduled, waiting for sign-in or shutdown") != std::string_view::npos) {
      signalled = true;
      rig.scheduler->schedule_changed().notify();
    }
  });
  rig.start_loop();
  rig.logs.on_line(nullptr);

  ASSERT_TRUE(signalled);
  EXPECT_EQ(rig.logs.count("Schedule changed, recalculating next ping time"), 1u);
  EXPECT_EQ(rig.logs.count("No ping scheduled, waiting for sign-in or shutdown"), 2u);
  rig.shutdown.cancel();
  rig.vt.settle();
  EXPECT_TRUE(*rig.ended);
}

// A failed post_auth_ping is logged at ERROR level with the library prefix and the error's display
// text.
TEST(PingLoop, PostAuthPingLogsItsFailure) {
  LoopRig rig;
  rig.api->answer(fail(ClientError::server("Ping failed with status: 503 Service Unavailable")));
  rig.vt.spawn(post_auth_ping(rig.scheduler), "post_auth_ping");
  EXPECT_TRUE(rig.logs.contains(
      "[korvel_companion_lib][ERROR] Post-auth ping failed: Server error: Ping failed with status: 503 Service Unavailable"));
}

// With true, a prior ping leaves the loop sleeping on a timer; with false, the loop parks with no
// timer. Both must end on cancel with no timer left and one shutdown line.
class PingLoopShutdown : public ::testing::TestWithParam<bool> {};

TEST_P(PingLoopShutdown, EndsAtOnceWhileWaiting) {
  const bool scheduled = GetParam();
  LoopRig rig;
  if (scheduled) {
    ASSERT_TRUE(rig.ping().ok());
  }
  rig.start_loop();
  ASSERT_EQ(rig.sleeps(), scheduled ? 1u : 0u);
  rig.shutdown.cancel();
  rig.vt.settle();
  EXPECT_TRUE(*rig.ended);
  EXPECT_EQ(rig.sleeps(), 0u);
  EXPECT_EQ(rig.logs.count("Ping scheduler shutting down gracefully"), 1u);
}

INSTANTIATE_TEST_SUITE_P(PingLoop, PingLoopShutdown, ::testing::Bool());

// The setup ping fails, which plans a retry one minute out. Holding the api after that ping makes
// only the loop's retry wait at the gate. Cancelling while it waits must not end the loop. Once
// released, the retry finds no queued answer, succeeds with an empty response and signs in, and no
// third ping follows.
TEST(PingLoop, ShutdownDuringAPingEndsAfterIt) {
  LoopRig rig;
  rig.api->answer(fail(ClientError::network("down")));
  ASSERT_FALSE(rig.ping().ok());
  rig.start_loop();
  rig.api->hold();
  rig.vt.advance(minutes(1));
  ASSERT_EQ(rig.api->sent(), 2u);

  rig.shutdown.cancel();
  rig.vt.settle();
  EXPECT_FALSE(*rig.ended) << "the ping in flight completes first";

  rig.api->release();
  rig.vt.settle();
  EXPECT_TRUE(*rig.ended);
  EXPECT_TRUE(rig.logs.contains("Ping succeeded"));
  EXPECT_EQ(rig.scheduler->current_state().auth, AuthState::SignedIn);
  EXPECT_TRUE(rig.logs.contains("Ping scheduler shutting down gracefully"));
  EXPECT_EQ(rig.api->sent(), 2u);
}

}  // namespace
}  // namespace korvel
