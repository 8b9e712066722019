#include "runtime/channel.hpp"
#include "runtime/executor.hpp"
#include "runtime/shutdown_token.hpp"
#include "support/pool_task.hpp"
#include "support/virtual_time.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::VirtualTime;

TEST(RuntimeChannel, ManyProducerThreadsLoseNoItem) {
  rt::Runtime runtime(4, 2);
  rt::Channel<int> channel;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<int> received;
  auto consumer = testing::start_on(runtime.executor(), [](rt::Channel<int> ch, std::vector<int>& out) -> asio::awaitable<void> {
    while (auto item = co_await ch.receive()) out.push_back(*item);
  }(channel, received));

  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([channel, t] {
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(channel.send(t * kPerThread + i));
    });
  }
  for (auto& p : producers) p.join();
  channel.close();
  ASSERT_EQ(consumer.wait_for(testing::kHangGuard), std::future_status::ready);
  consumer.get();

  ASSERT_EQ(received.size(), std::size_t{kThreads} * kPerThread);
  EXPECT_EQ(std::set<int>(received.begin(), received.end()).size(), received.size());
  // Each producer's items keep their order.
  std::vector<int> last(kThreads, -1);
  for (int v : received) {
    EXPECT_GT(v, last[v / kPerThread]);
    last[v / kPerThread] = v;
  }
}

// A readiness wait that loses a select leaves the item for the next take; a receive likewise.
TEST(RuntimeChannel, WaitLosingASelectKeepsTheItem) {
  struct Case {
    const char* name;
    bool use_receive;
  };
  for (const Case c : {Case{"ready", false}, Case{"receive", true}}) {
    SCOPED_TRACE(c.name);
    VirtualTime vt;
    rt::Channel<int> channel;
    rt::ShutdownToken token;
    std::optional<std::size_t> winner;
    vt.spawn([](rt::Channel<int> ch, rt::ShutdownToken t, bool receive, std::optional<std::size_t>& w) -> asio::awaitable<void> {
      if (receive) {
        auto r = co_await (t.cancelled() || ch.receive());
        w = r.index();
      } else {
        auto r = co_await (t.cancelled() || ch.ready());
        w = r.index();
      }
    }(channel, token.clone(), c.use_receive, winner));
    // Both complete in one round; the token's completion is queued first and wins.
    token.cancel();
    EXPECT_TRUE(channel.send(42));
    vt.settle();
    EXPECT_EQ(winner, 0u);
    EXPECT_EQ(channel.try_receive(), 42);
    EXPECT_EQ(channel.waiter_count(), 0u);
    EXPECT_TRUE(vt.failures().empty());
  }
}

TEST(RuntimeChannel, ReadyReportsItemsThenClosed) {
  VirtualTime vt;
  rt::Channel<int> channel;
  std::vector<bool> readiness;
  auto check = [](rt::Channel<int> ch, std::vector<bool>& out) -> asio::awaitable<void> {
    out.push_back(co_await ch.ready());
  };
  vt.spawn(check(channel, readiness));
  EXPECT_TRUE(readiness.empty());
  channel.send(1);
  vt.settle();
  channel.close();
  EXPECT_FALSE(channel.send(2)) << "a closed channel refuses items";
  vt.spawn(check(channel, readiness));  // one item still queued
  EXPECT_EQ(channel.try_receive(), 1);
  EXPECT_EQ(channel.try_receive(), std::nullopt);
  vt.spawn(check(channel, readiness));
  EXPECT_EQ(readiness, (std::vector<bool>{true, true, false}));
}

TEST(RuntimeChannel, TryReceiveDrainsInOrder) {
  rt::Channel<int> channel;
  for (int i = 0; i < 3; ++i) channel.send(i);
  std::vector<int> drained;
  while (auto item = channel.try_receive()) drained.push_back(*item);
  EXPECT_EQ(drained, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(channel.size(), 0u);
}

}  // namespace
}  // namespace korvel
