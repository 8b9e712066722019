/*
 * Tests the sender and receiver made by rt::make_watch. Each send creates a version that every
 * receiver handle tracks on its own. changed() waits for an unseen version and returns false once
 * the sender is gone; borrow reads the current value without marking it seen, while
 * borrow_and_update marks it. The follow helper records each wait's result with the value read at
 * that moment, and most cases are checked through it. The last two tests drive send_modify and
 * send from several threads.
 */
#include "runtime/executor.hpp"
#include "runtime/watch.hpp"
#include "support/pool_task.hpp"
#include "support/virtual_time.hpp"

#include <asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using testing::VirtualTime;

// Records each result of `changed()` with the value read right after it.
asio::awaitable<void> follow(rt::WatchReceiver<int> rx, std::vector<std::pair<bool, int>>& seen, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    const bool changed = co_await rx.changed();
    seen.emplace_back(changed, rx.borrow());
    // False means the watch closed, so no later change can arrive.
    if (!changed) co_return;
  }
}

TEST(RuntimeWatch, EqualValueStillWakesFollowers) {
  VirtualTime vt;
  auto [tx, rx] = rt::make_watch(7);
  std::vector<std::pair<bool, int>> seen;
  vt.spawn(follow(rx.clone(), seen, 1));
  EXPECT_TRUE(seen.empty());
  tx.send(7);
  vt.settle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(true, 7));
}

TEST(RuntimeWatch, SeveralPublishesAreOneChangeReadingTheLatest) {
  VirtualTime vt;
  auto [tx, rx] = rt::make_watch(0);
  std::vector<std::pair<bool, int>> seen;
  vt.spawn(follow(rx.clone(), seen, 2));
  tx.send(1);
  tx.send(2);
  // send_modify changes the stored value in place, so 2 becomes 3.
  tx.send_modify([](int& v) { v += 1; });
  // All three publishes land before the follower runs, so it wakes once and reads 3; its second
  // round is left waiting.
  vt.settle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(true, 3));
  EXPECT_EQ(tx.waiter_count(), 1u) << "the follower waits for the next change";
}

TEST(RuntimeWatch, BorrowDoesNotMarkSeenButBorrowAndUpdateDoes) {
  VirtualTime vt;
  auto [tx, rx] = rt::make_watch(std::string("a"));
  EXPECT_FALSE(rx.has_changed());
  tx.send("b");
  EXPECT_EQ(rx.borrow(), "b");
  EXPECT_TRUE(rx.has_changed());

  std::optional<bool> first;
  // r is taken by reference, so the seen mark it sets applies to rx itself.
  vt.spawn([](rt::WatchReceiver<std::string>& r, std::optional<bool>& out) -> asio::awaitable<void> {
    out = co_await r.changed();
  }(rx, first));
  EXPECT_EQ(first, true) << "the borrowed value was still unseen";
  EXPECT_FALSE(rx.has_changed());

  tx.send("c");
  EXPECT_EQ(rx.borrow_and_update(), "c");
  EXPECT_FALSE(rx.has_changed());
}

TEST(RuntimeWatch, SubscriberHasSeenTheCurrentValueAndClonesKeepTheirMark) {
  auto [tx, rx] = rt::make_watch(1);
  tx.send(2);
  auto late = tx.subscribe();
  // subscribe starts at the current version, so late has nothing unseen, while clone copies rx's
  // mark, which still has version 2 unseen.
  EXPECT_FALSE(late.has_changed());
  auto copy = rx.clone();
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(late.borrow(), 2);
}

TEST(RuntimeWatch, ClosedIsReportedAsAValueAfterTheLastChange) {
  struct Case {
    const char* name;
    bool publish_before_close;
    std::vector<std::pair<bool, int>> expected;
  };
  // A close with nothing unseen gives false at once. With 5 unseen, the follower first gets true
  // with 5, then false with the value still 5.
  const std::vector<Case> cases = {
      {"nothing unseen", false, {{false, 0}}},
      {"unseen value first", true, {{true, 5}, {false, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualTime vt;
    auto channel = rt::make_watch(0);
    std::optional<rt::WatchSender<int>> tx(std::move(channel.first));
    auto rx = channel.second;
    if (c.publish_before_close) tx->send(5);
    std::vector<std::pair<bool, int>> seen;
    vt.spawn(follow(rx.clone(), seen, 3));
    tx.reset();
    vt.settle();
    EXPECT_EQ(seen, c.expected);
    EXPECT_TRUE(vt.failures().empty());
  }
}

// A wait cancelled after its wake was given, before it ran, must leave the change unseen for the next wait.
TEST(RuntimeWatch, CancelledWaitDoesNotMarkTheChangeSeen) {
  VirtualTime vt;
  auto [tx, rx] = rt::make_watch(0);
  asio::cancellation_signal cancel;
  std::optional<bool> changed;
  vt.spawn(
      [](rt::WatchReceiver<int>& r, std::optional<bool>& out) -> asio::awaitable<void> {
        out = co_await r.changed();
      }(rx, changed),
      cancel);
  tx.send(1);
  // The send has already woken the wait; the cancel arrives before settle lets the wait run.
  cancel.emit(asio::cancellation_type::terminal);
  vt.settle();
  EXPECT_EQ(vt.failures(), std::vector<std::string>{"task: aborted"});
  EXPECT_FALSE(changed);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(tx.waiter_count(), 0u);
}

TEST(RuntimeWatch, SendModifyIsAtomicUnderConcurrentSenders) {
  auto [tx, rx] = rt::make_watch(0L);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> senders;
  for (int i = 0; i < kThreads; ++i) {
    senders.emplace_back([&sender = tx] {
      // All eight threads share one sender, and the total of 16000 holds only if each
      // read-modify-write is atomic.
      for (int j = 0; j < kRounds; ++j) sender.send_modify([](long& v) { ++v; });
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(rx.borrow(), long{kThreads} * kRounds);
}

TEST(RuntimeWatch, FollowersOnAPoolSeeTheFinalValueFromAnotherThread) {
  rt::Runtime runtime(4, 2);
  auto [tx, rx] = rt::make_watch(0);
  constexpr int kFinal = 500;
  std::vector<std::future<void>> followers;
  for (int i = 0; i < 4; ++i) {
    followers.push_back(testing::start_on(runtime.executor(), [](rt::WatchReceiver<int> r) -> asio::awaitable<void> {
      // Each follower marks the value seen before it waits, so a send between the read and
      // changed() is not lost; the loop ends on reading 500.
      while (r.borrow_and_update() != kFinal) {
        if (!co_await r.changed()) throw std::runtime_error("closed before the final value");
      }
    }(rx.clone())));
  }
  std::thread publisher([&sender = tx] {
    for (int v = 1; v <= kFinal; ++v) sender.send(v);
  });
  publisher.join();
  for (auto& f : followers) {
    ASSERT_EQ(f.wait_for(testing::kHangGuard), std::future_status::ready);
    f.get();
  }
}

}  // namespace
}  // namespace korvel
