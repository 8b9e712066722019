#include "runtime/change_signal.hpp"
#include "runtime/shutdown_token.hpp"
#include "support/virtual_time.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace korvel {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::VirtualTime;

asio::awaitable<void> wait_once(rt::ChangeSignal signal, std::uint64_t seen, std::optional<std::uint64_t>& out) {
  out = co_await signal.wait_changed(seen);
}

TEST(RuntimeChangeSignal, WakeGivenBeforeTheWaitIsNotLost) {
  VirtualTime vt;
  rt::ChangeSignal signal;
  const std::uint64_t seen = signal.generation();
  signal.notify();
  std::optional<std::uint64_t> got;
  vt.spawn(wait_once(signal, seen, got));
  EXPECT_EQ(got, seen + 1);
  EXPECT_EQ(signal.waiter_count(), 0u);
}

TEST(RuntimeChangeSignal, WaitEndsOnTheNextNotifyWithTheLatestGeneration) {
  VirtualTime vt;
  rt::ChangeSignal signal;
  std::optional<std::uint64_t> got;
  vt.spawn(wait_once(signal, signal.generation(), got));
  EXPECT_FALSE(got);
  EXPECT_EQ(signal.waiter_count(), 1u);
  signal.notify();
  signal.notify();
  vt.settle();
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(signal.generation(), 2u);
}

TEST(RuntimeChangeSignal, LoserOfASelectIsRemoved) {
  VirtualTime vt;
  rt::ChangeSignal signal;
  rt::ShutdownToken token;
  std::optional<std::size_t> winner;
  vt.spawn([](rt::ChangeSignal s, rt::ShutdownToken t, std::optional<std::size_t>& w) -> asio::awaitable<void> {
    auto r = co_await (t.cancelled() || s.wait_changed(s.generation()));
    w = r.index();
  }(signal, token.clone(), winner));
  EXPECT_EQ(signal.waiter_count(), 1u);
  token.cancel();
  vt.settle();
  EXPECT_EQ(winner, 0u);
  EXPECT_EQ(signal.waiter_count(), 0u);
  signal.notify();
  vt.settle();
  EXPECT_TRUE(vt.failures().empty());
}

}  // namespace
}  // namespace korvel
