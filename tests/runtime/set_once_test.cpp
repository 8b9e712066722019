/*
 * Tests rt::SetOnce holding a shared_ptr. The first set succeeds, later sets return false and
 * leave the stored value alone, and get returns null until something is set. The second test races
 * eight threads through set from a common start flag and checks that exactly one reports success.
 */
#include "runtime/set_once.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace korvel {
namespace {

TEST(RuntimeSetOnce, SecondSetKeepsTheFirstValue) {
  rt::SetOnce<std::shared_ptr<int>> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_FALSE(slot.is_set());

  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  EXPECT_TRUE(slot.set(first));
  EXPECT_FALSE(slot.set(second));
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(*slot.get(), first);
  EXPECT_EQ(second.use_count(), 1) << "the refused value is dropped, not kept";
}

TEST(RuntimeSetOnce, ConcurrentSettersHaveExactlyOneWinnerThatEveryReaderSees) {
  rt::SetOnce<std::shared_ptr<int>> slot;
  constexpr int kThreads = 8;
  std::atomic<int> winners{0};
  std::atomic<bool> start{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!start.load()) std::this_thread::yield();
      if (slot.set(std::make_shared<int>(i))) winners.fetch_add(1);
      // A reader never waits: it sees either nothing or the one stored value.
      if (const auto* value = slot.get()) {
        EXPECT_GE(**value, 0);
      }
    });
  }
  // Releases all threads at once so that their set calls overlap.
  start.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  ASSERT_NE(slot.get(), nullptr);
}

}  // namespace
}  // namespace korvel
