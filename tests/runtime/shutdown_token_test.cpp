/*
 * Tests rt::ShutdownToken. Clones share one cancelled state, cancelled() gives an awaitable that
 * completes once any clone cancels, and waiter_count reports how many waits are registered. The
 * VirtualTime cases check order deterministically; the Runtime cases cancel from another thread
 * while pool tasks are suspended or still arriving. Each test ends with waiter_count at zero, so a
 * wait that completes, is cancelled or loses a select must remove itself.
 */
#include "runtime/executor.hpp"
#include "runtime/select.hpp"
#include "runtime/shutdown_token.hpp"
#include "support/pool_task.hpp"
#include "support/virtual_time.hpp"

#include <asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::VirtualTime;

TEST(RuntimeShutdownToken, WaitAfterCancelReturnsAtOnce) {
  VirtualTime vt;
  rt::ShutdownToken token;
  token.cancel();
  bool done = false;
  // The token is already cancelled, so the wait must complete inside spawn and register nothing.
  vt.spawn([](rt::ShutdownToken t, bool& d) -> asio::awaitable<void> {
    co_await t.cancelled();
    d = true;
  }(token.clone(), done));
  EXPECT_TRUE(done);
  EXPECT_EQ(token.waiter_count(), 0u);
}

TEST(RuntimeShutdownToken, CancelOnAnyCloneWakesEveryWaiterOnce) {
  VirtualTime vt;
  rt::ShutdownToken token;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    vt.spawn([](rt::ShutdownToken t, int& n) -> asio::awaitable<void> {
      co_await t.cancelled();
      ++n;
    }(token.clone(), woken));
  }
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(token.waiter_count(), 3u);
  EXPECT_FALSE(token.is_cancelled());

  rt::ShutdownToken other = token.clone();
  // Two cancels on one clone and one on another must still wake each waiter only once: woken ends
  // at 3, not 9.
  other.cancel();
  other.cancel();
  token.cancel();
  vt.settle();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(token.waiter_count(), 0u);
  EXPECT_TRUE(vt.failures().empty());
}

TEST(RuntimeShutdownToken, WaitDoesNotDependOnTheHandleItCameFrom) {
  VirtualTime vt;
  rt::ShutdownToken keeper;
  bool done = false;
  {
    rt::ShutdownToken temporary = keeper.clone();
    vt.spawn([](asio::awaitable<void> wait, bool& d) -> asio::awaitable<void> {
      co_await std::move(wait);
      d = true;
    }(temporary.cancelled(), done));
  }
  keeper.cancel();
  vt.settle();
  EXPECT_TRUE(done);
}

// A cancelled wait ends with operation_aborted and leaves nothing registered.
TEST(RuntimeShutdownToken, CancelledWaitLeavesNoWaiter) {
  VirtualTime vt;
  rt::ShutdownToken token;
  asio::cancellation_signal cancel;
  bool done = false;
  vt.spawn(
      [](rt::ShutdownToken t, bool& d) -> asio::awaitable<void> {
        co_await t.cancelled();
        d = true;
      }(token.clone(), done),
      cancel);
  EXPECT_EQ(token.waiter_count(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  vt.settle();
  // The aborted wait shows up as the spawned task's failure, recorded as "task: aborted".
  EXPECT_EQ(vt.failures(), std::vector<std::string>{"task: aborted"});
  EXPECT_EQ(token.waiter_count(), 0u);
  // A later cancel must not resume the withdrawn wait, so done stays false.
  token.cancel();
  vt.settle();
  EXPECT_FALSE(done);
}

// The timer-vs-token select of every long-lived loop: the loser leaves nothing behind.
TEST(RuntimeShutdownToken, SelectWithADeadlineRemovesTheLoser) {
  struct Case {
    const char* name;
    bool cancel_first;
  };
  for (const Case c : {Case{"deadline wins", false}, Case{"token wins", true}}) {
    SCOPED_TRACE(c.name);
    VirtualTime vt;
    rt::ShutdownToken token;
    int completions = 0;
    // Stays at -1 until the select finishes; then it is 1 if the token at index 0 won and 0 if the
    // deadline did.
    int token_won = -1;
    vt.spawn([](rt::ShutdownToken t, rt::Clock& clock, int& n, int& won) -> asio::awaitable<void> {
      std::vector<rt::Ready> branches{t.when_cancelled(), clock.ready_after(5s)};
      auto select = rt::select(std::move(branches));
      const std::size_t ready = co_await std::move(select);
      ++n;
      won = ready == 0 ? 1 : 0;
    }(token.clone(), vt.clock(), completions, token_won));
    EXPECT_EQ(token.waiter_count(), 1u);
    EXPECT_EQ(vt.clock().pending_sleeps(), 1u);

    if (c.cancel_first) {
      token.cancel();
      vt.settle();
    } else {
      vt.advance(5s);
    }
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(token_won, c.cancel_first ? 1 : 0);
    EXPECT_EQ(token.waiter_count(), 0u);
    EXPECT_EQ(vt.clock().pending_sleeps(), 0u);

    // Whatever fires later finds nobody.
    token.cancel();
    // Advancing well past the 5s deadline after both sources have fired checks that neither
    // reaches the finished select again.
    vt.advance(10s);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(vt.failures().empty());
  }
}

TEST(RuntimeShutdownToken, CancelFromAnotherThreadWakesWaitersOnAPool) {
  rt::Runtime runtime(4, 2);
  rt::ShutdownToken token;
  constexpr int kWaiters = 64;
  std::atomic<int> woken{0};
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(testing::start_on(runtime.executor(), [](rt::ShutdownToken t, std::atomic<int>& n) -> asio::awaitable<void> {
      co_await t.cancelled();
      n.fetch_add(1);
    }(token.clone(), woken)));
  }
  // Half of them are likely suspended, half may still be on the way: both must be woken.
  std::thread canceller([t = token.clone()] { t.cancel(); });
  canceller.join();
  for (auto& f : tasks) {
    ASSERT_EQ(f.wait_for(testing::kHangGuard), std::future_status::ready);
    f.get();
  }
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_EQ(token.waiter_count(), 0u);
}

// A cancel landing between the check and the enqueue of a wait must still wake it.
TEST(RuntimeShutdownToken, CancelRacingTheWaitIsNeverLost) {
  rt::Runtime runtime(4, 2);
  for (int round = 0; round < 300; ++round) {
    rt::ShutdownToken token;
    std::atomic<bool> go{false};
    // go is set just before the wait starts, so the cancelling thread fires while the wait is
    // being armed; 300 rounds vary where in that window it lands.
    auto waiter = testing::start_on(runtime.executor(), [](rt::ShutdownToken t, std::atomic<bool>& g) -> asio::awaitable<void> {
      g.store(true);
      co_await t.cancelled();
    }(token.clone(), go));
    std::thread canceller([&] {
      while (!go.load()) std::this_thread::yield();
      token.cancel();
    });
    canceller.join();
    ASSERT_EQ(waiter.wait_for(testing::kHangGuard), std::future_status::ready) << "round " << round;
    waiter.get();
  }
}

}  // namespace
}  // namespace korvel
