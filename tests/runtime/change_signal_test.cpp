/*
 * Checks ChangeSignal, the generation counter the ping loop waits on: notify bumps the generation
 * and wakes waiters, and a wait given the generation it last saw is ready as soon as the current
 * one differs, here raced in a select against shutdown.
 */
#include "runtime/change_signal.hpp"
#include "runtime/select.hpp"
#include "runtime/shutdown_token.hpp"
#include "support/virtual_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace korvel {
namespace {

using testing::VirtualTime;

// The wait of the ping scheduler's loop: a changed schedule against the shutdown.
asio::awaitable<void> wait_once(rt::ChangeSignal signal, std::uint64_t seen, rt::ShutdownToken shutdown,
                                std::optional<std::size_t>& out) {
  // Index 0 is shutdown and index 1 the change, which is what the tests compare out against.
  std::vector<rt::Ready> branches{shutdown.when_cancelled(), signal.when_changed(seen)};
  auto select = rt::select(std::move(branches));
  out = co_await std::move(select);
}

// The notify comes before the wait, yet the wait compares against the older seen value, so it is
// ready at once and leaves no waiter.
TEST(RuntimeChangeSignal, NotifyGivenBeforeTheWaitIsNotLost) {
  VirtualTime vt;
  rt::ChangeSignal signal;
  const std::uint64_t seen = signal.generation();
  signal.notify();
  std::optional<std::size_t> ready;
  vt.spawn(wait_once(signal, seen, rt::ShutdownToken(), ready));
  EXPECT_EQ(ready, 1u);
  EXPECT_EQ(signal.generation(), seen + 1);
  EXPECT_EQ(signal.waiter_count(), 0u);
}

// Two notifies wake the one waiter once but count twice, so the generation goes from 0 to 2.
TEST(RuntimeChangeSignal, NotifyWakesTheWaitAndBumpsTheGenerationEachTime) {
  VirtualTime vt;
  rt::ChangeSignal signal;
  std::optional<std::size_t> ready;
  vt.spawn(wait_once(signal, signal.generation(), rt::ShutdownToken(), ready));
  EXPECT_FALSE(ready);
  EXPECT_EQ(signal.waiter_count(), 1u);
  signal.notify();
  signal.notify();
  vt.settle();
  EXPECT_EQ(ready, 1u);
  EXPECT_EQ(signal.generation(), 2u);
  EXPECT_EQ(signal.waiter_count(), 0u);
}

// Shutdown wins as branch 0 and the signal's waiter is removed, so a later notify reaches nothing
// and no task fails.
TEST(RuntimeChangeSignal, LosingBranchIsWithdrawn) {
  VirtualTime vt;
  rt::ChangeSignal signal;
  rt::ShutdownToken shutdown;
  std::optional<std::size_t> ready;
  vt.spawn(wait_once(signal, signal.generation(), shutdown, ready));
  EXPECT_EQ(signal.waiter_count(), 1u);
  shutdown.cancel();
  vt.settle();
  EXPECT_EQ(ready, 0u);
  EXPECT_EQ(signal.waiter_count(), 0u);
  signal.notify();
  vt.settle();
  EXPECT_TRUE(vt.failures().empty());
}

}  // namespace
}  // namespace korvel
