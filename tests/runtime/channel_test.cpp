/*
 * Checks Channel: items sent from any thread arrive once each, in per-sender order; receive yields
 * an empty optional once the channel is closed and drained; a cancelled receive leaves its item
 * queued; and when_ready and try_receive poll without waiting.
 */
#include "runtime/channel.hpp"
#include "runtime/executor.hpp"
#include "support/pool_task.hpp"
#include "support/virtual_time.hpp"

#include <asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using testing::VirtualTime;

// Eight threads send 5000 values each; value t*5000+i tags its sender, so v/5000 gives the thread
// index, for example 5003 belongs to thread 1. The consumer stops when receive yields nothing
// after close.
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
    // The channel is captured by copy; copies share one queue, which the consumer receiving every
    // item relies on.
    producers.emplace_back([channel, t] {
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(channel.send(t * kPerThread + i));
    });
  }
  for (auto& p : producers) p.join();
  channel.close();
  // A bounded wait, so a lost item or a missed close fails the test instead of hanging it.
  ASSERT_EQ(consumer.wait_for(testing::kHangGuard), std::future_status::ready);
  consumer.get();

  ASSERT_EQ(received.size(), std::size_t{kThreads} * kPerThread);
  // As many distinct values as were sent means none was duplicated.
  EXPECT_EQ(std::set<int>(received.begin(), received.end()).size(), received.size());
  // Each producer's items keep their order.
  std::vector<int> last(kThreads, -1);
  for (int v : received) {
    EXPECT_GT(v, last[v / kPerThread]);
    last[v / kPerThread] = v;
  }
}

// A cancelled receive takes nothing: not when it is still waiting, nor when its wake was given
// already and the cancellation comes before it runs.
TEST(RuntimeChannel, CancelledReceiveLeavesTheItem) {
  // woken_first sends while the receive is registered, so the wake is already handed to it when
  // the cancellation arrives.
  for (const bool woken_first : {false, true}) {
    SCOPED_TRACE(woken_first ? "woken first" : "still waiting");
    VirtualTime vt;
    rt::Channel<int> channel;
    asio::cancellation_signal cancel;
    std::optional<int> received;
    vt.spawn(
        [](rt::Channel<int> ch, std::optional<int>& out) -> asio::awaitable<void> {
          out = co_await ch.receive();
        }(channel, received),
        cancel);
    ASSERT_EQ(channel.waiter_count(), 1u);
    if (woken_first) {
      EXPECT_TRUE(channel.send(42));
    }
    cancel.emit(asio::cancellation_type::terminal);
    vt.settle();
    // In both cases the task ends aborted, its optional stays empty, and 42 is left in the queue
    // for try_receive.
    EXPECT_EQ(vt.failures(), std::vector<std::string>{"task: aborted"});
    EXPECT_FALSE(received);
    EXPECT_EQ(channel.waiter_count(), 0u);
    if (!woken_first) {
      EXPECT_TRUE(channel.send(42));
    }
    EXPECT_EQ(channel.try_receive(), 42);
  }
}

// Ready while an item is queued, and for good once the channel is closed; closed, it refuses items
// but still gives those queued.
TEST(RuntimeChannel, ReadyWhileAnItemIsQueuedOrOnceClosed) {
  rt::Channel<int> channel;
  // The Ready is taken before any send yet reflects later sends and the close, so it reads live
  // state rather than a snapshot.
  const rt::Ready ready = channel.when_ready();
  EXPECT_FALSE(ready.ready_now());
  channel.send(1);
  EXPECT_TRUE(ready.ready_now());
  channel.close();
  EXPECT_FALSE(channel.send(2)) << "a closed channel refuses items";
  EXPECT_EQ(channel.try_receive(), 1);
  EXPECT_EQ(channel.try_receive(), std::nullopt);
  EXPECT_TRUE(ready.ready_now());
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
