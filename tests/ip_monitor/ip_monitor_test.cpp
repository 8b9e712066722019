/*
 * These tests drive run_ip_monitor_with under virtual time, feeding it a fake watcher whose item
 * queue is shared with the fixture. The fixture's start builds a factory that counts creations,
 * can fail, and queues the given items first; send pushes one item and settles, so the task has
 * reacted before the next check. The trigger counts pings, and log lines are counted by module tag
 * and suffix. TearDown cancels the shutdown and moves past the settle time, so any started task
 * must end.
 */
#include "ip_monitor/ip_monitor.hpp"

#include "support/log_capture.hpp"
#include "support/virtual_time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::VirtualTime;

// Builds an IPv4 Up change with the given prefix length; down below builds the matching Down
// change.
IpChange up(std::array<std::uint8_t, 4> a, std::uint8_t prefix) {
  return {IpChange::Kind::Up, {IpAddress::v4(a), prefix}};
}
IpChange down(std::array<std::uint8_t, 4> a, std::uint8_t prefix) {
  return {IpChange::Kind::Down, {IpAddress::v4(a), prefix}};
}

// Shares its item queue with the test and records its release.
class FakeWatcher final : public IpWatcher {
 public:
  FakeWatcher(rt::Channel<IpWatchItem> items, std::shared_ptr<bool> released)
      : items_(std::move(items)), released_(std::move(released)) {}
  // Flips the flag shared with the fixture's released_, so a test can see that the task dropped
  // its watcher.
  ~FakeWatcher() override { *released_ = true; }
  const rt::Channel<IpWatchItem>& items() const override { return items_; }

 private:
  rt::Channel<IpWatchItem> items_;
  std::shared_ptr<bool> released_;
};

class IpMonitor : public ::testing::Test {
 protected:
  // A task still waiting would keep its watcher's queue, and so itself, alive past the test.
  void TearDown() override {
    // Cancelling alone is not enough: a task still in its settle sees the shutdown only once it
    // listens, so the clock is also moved past kIpSettleTime.
    shutdown_.cancel();
    vt_.advance(kIpSettleTime);
    // A test that never started the task has nothing to end; one that did must find it ended.
    EXPECT_TRUE(!started_ || *ended_);
  }

  // Starts the watch; `at_start` is what the watcher finds queued when it is created.
  void start(std::vector<IpWatchItem> at_start = {}, std::optional<std::string> creation_error = {}) {
    // at_start and creation_error are captured by value, so the factory outlives the call to
    // start.
    IpWatcherFactory factory = [this, at_start,
                                creation_error]() -> Result<std::unique_ptr<IpWatcher>, std::string> {
      ++created_;
      started_ = true;
      // Fails before anything is queued, so a failed creation leaves items_ empty.
      if (creation_error) return fail(*creation_error);
      // Items are queued before the watcher is returned, as addresses already present at creation
      // would be.
      for (const auto& item : at_start) items_.send(item);
      return std::unique_ptr<IpWatcher>(std::make_unique<FakeWatcher>(items_, released_));
    };
    vt_.spawn(run(
        vt_.clock(), std::move(factory), [this] { ++pings_; }, shutdown_.clone(), ended_));
  }

  static asio::awaitable<void> run(rt::Clock& clock, IpWatcherFactory factory, std::function<void()> trigger,
                                   rt::ShutdownToken shutdown, std::shared_ptr<bool> ended) {
    // ended is set only once the monitor returns, so a task still waiting leaves it false.
    co_await run_ip_monitor_with(clock, std::move(factory), std::move(trigger), std::move(shutdown));
    *ended = true;
  }

  void send(IpWatchItem item) {
    items_.send(std::move(item));
    // Settling runs the ready work without moving the clock, so the task handles the item at the
    // current instant.
    vt_.settle();
  }

  // Lines of this module ending in "[LEVEL] message".
  std::size_t lines(std::string_view level, std::string_view message) const {
    // Matches on the suffix, so any prefix before the module tag does not affect the count.
    const std::string suffix = fmt::format("[korvel_companion_lib::ip_monitor][{}] {}", level, message);
    const auto all = log_.lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.ends_with(suffix); }));
  }
  std::size_t module_lines() const {
    const auto all = log_.lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const std::string& l) {
      return l.find("[korvel_companion_lib::ip_monitor]") != std::string::npos;
    }));
  }

  static constexpr std::string_view kStarted = "IP monitor started, listening for network changes";

  LogCapture log_;
  VirtualTime vt_;
  rt::ShutdownToken shutdown_;
  rt::Channel<IpWatchItem> items_;
  int pings_ = 0;
  int created_ = 0;
  bool started_ = false;
  std::shared_ptr<bool> released_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
};

// Items queued at creation or sent during the settle are drained silently: at 100 + 99 ms the task
// has not started, and at 200 ms it logs started with the queue empty.
TEST_F(IpMonitor, StartAddressesAndSettleChangesTriggerNothing) {
  start(
      {up({192, 168, 1, 20}, 24), up({10, 0, 0, 5}, 8),
       IpChange{IpChange::Kind::Up, {IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 64}}});
  vt_.advance(100ms);
  send(down({10, 0, 0, 5}, 8));
  send(IpWatchError{"settle error"});
  vt_.advance(99ms);
  EXPECT_EQ(lines("INFO", kStarted), 0u) << "started before the settle time";
  vt_.advance(1ms);
  EXPECT_EQ(lines("INFO", kStarted), 1u);
  EXPECT_EQ(items_.size(), 0u) << "the drain took everything queued";

  vt_.advance(1min);
  EXPECT_EQ(pings_, 0);
  EXPECT_EQ(module_lines(), 1u) << "nothing but the started line";
  EXPECT_FALSE(*ended_);
  EXPECT_TRUE(vt_.failures().empty());
}

// The event at 200 ms pings at 200 + 10,000 ms, one millisecond after 9999 ms.
TEST_F(IpMonitor, OneEventPingsOnceAtExactlyTenSeconds) {
  start();
  vt_.advance(200ms);
  send(up({192, 168, 1, 20}, 24));
  EXPECT_EQ(lines("INFO", "Network change detected: Up(192.168.1.20/24), debouncing..."), 1u);
  vt_.advance(9999ms);
  EXPECT_EQ(pings_, 0);
  vt_.advance(1ms);
  EXPECT_EQ(pings_, 1);
  vt_.advance(5min);
  EXPECT_EQ(pings_, 1);
  EXPECT_EQ(vt_.clock().pending_sleeps(), 0u) << "listening waits on no timer";
}

// The ping comes at 200 + 3000 + 6000 + 999 + 1 ms, which is 10 s after the first event, so the
// later events do not push it back.
TEST_F(IpMonitor, BurstGivesOneLineAndOnePingCountedFromItsFirstEvent) {
  start();
  vt_.advance(200ms);
  send(down({192, 168, 1, 20}, 24));
  vt_.advance(3s);
  send(up({192, 168, 7, 9}, 24));
  vt_.advance(6s);
  send(IpWatchError{"during the debounce"});
  send(down({192, 168, 7, 9}, 24));
  vt_.advance(999ms);
  EXPECT_EQ(pings_, 0);
  vt_.advance(1ms);
  EXPECT_EQ(pings_, 1) << "not extended by later events";
  EXPECT_EQ(lines("INFO", "Network change detected: Down(192.168.1.20/24), debouncing..."), 1u);
  EXPECT_EQ(module_lines(), 2u) << "the burst's later items leave no line";
  EXPECT_EQ(items_.size(), 0u);

  // A change after the drain, while the first ping may still be in flight, starts a new debounce.
  vt_.advance(2s);
  // Sent 2 s after the drain, this starts a fresh 10 s debounce, which yields the second ping.
  send(up({192, 168, 7, 10}, 24));
  vt_.advance(10s);
  EXPECT_EQ(pings_, 2);
  EXPECT_EQ(lines("INFO", "Network change detected: Up(192.168.7.10/24), debouncing..."), 1u);
}

// Shutdown at 5 s into the debounce ends the task with its own log line, and no ping and no timer
// remain.
TEST_F(IpMonitor, ShutdownDuringDebounceTriggersNothing) {
  start();
  vt_.advance(200ms);
  send(up({192, 168, 1, 20}, 24));
  vt_.advance(5s);
  shutdown_.cancel();
  vt_.settle();
  EXPECT_TRUE(*ended_);
  EXPECT_TRUE(*released_) << "the watcher is released when the task ends";
  EXPECT_EQ(lines("INFO", "IP monitor shutting down during debounce"), 1u);
  EXPECT_EQ(lines("INFO", "IP monitor shutting down"), 0u);
  vt_.advance(1min);
  EXPECT_EQ(pings_, 0);
  EXPECT_EQ(vt_.clock().pending_sleeps(), 0u);
}

TEST_F(IpMonitor, ShutdownWhileListeningEndsAndReleasesTheWatcher) {
  start();
  vt_.advance(200ms);
  EXPECT_FALSE(*released_);
  shutdown_.cancel();
  vt_.settle();
  EXPECT_TRUE(*ended_);
  EXPECT_TRUE(*released_);
  EXPECT_EQ(lines("INFO", "IP monitor shutting down"), 1u);
  // No waiter remains on the shutdown token or on the channel, so the ended task holds neither.
  EXPECT_EQ(shutdown_.waiter_count(), 0u);
  EXPECT_EQ(items_.waiter_count(), 0u);
}

// A cancel at 50 ms is seen only at 200 ms, after the started line is logged.
TEST_F(IpMonitor, ShutdownDuringTheSettleIsSeenOnceListening) {
  start();
  vt_.advance(50ms);
  shutdown_.cancel();
  vt_.settle();
  EXPECT_FALSE(*ended_) << "the settle does not watch the shutdown";
  vt_.advance(150ms);
  EXPECT_TRUE(*ended_);
  EXPECT_EQ(lines("INFO", kStarted), 1u);
  EXPECT_EQ(lines("INFO", "IP monitor shutting down"), 1u);
}

TEST_F(IpMonitor, ErrorItemIsLoggedAndTheWatchGoesOn) {
  start();
  vt_.advance(200ms);
  // An error item is logged, does not start a debounce, and does not end the watch.
  send(IpWatchError{"The handle is invalid. (os error 6)"});
  EXPECT_EQ(lines("ERROR", "IP watch error: The handle is invalid. (os error 6)"), 1u);
  vt_.advance(1min);
  EXPECT_EQ(pings_, 0);
  EXPECT_FALSE(*ended_);

  send(up({172, 16, 0, 1}, 16));
  vt_.advance(10s);
  EXPECT_EQ(pings_, 1);
}

// The factory fails synchronously, so the task has already ended when start returns.
TEST_F(IpMonitor, CreationFailureIsLoggedOnceAndEndsTheTask) {
  start({}, "Access is denied. (os error 5)");
  EXPECT_TRUE(*ended_);
  EXPECT_EQ(created_, 1);
  EXPECT_EQ(lines("ERROR", "Failed to create network watcher: Access is denied. (os error 5)"), 1u);
  vt_.advance(1h);
  EXPECT_EQ(created_, 1) << "never retried";
  EXPECT_EQ(module_lines(), 1u);
  EXPECT_EQ(pings_, 0);
  EXPECT_EQ(vt_.clock().pending_sleeps(), 0u);
}

TEST_F(IpMonitor, ClosedItemStreamWaitsForTheShutdownWithoutSpinning) {
  start();
  vt_.advance(200ms);
  // Once the queue is closed, the task waits on the shutdown only: one shutdown waiter, and it
  // does not end.
  items_.close();
  vt_.settle();
  EXPECT_FALSE(*ended_);
  EXPECT_EQ(shutdown_.waiter_count(), 1u);
  shutdown_.cancel();
  vt_.settle();
  EXPECT_TRUE(*ended_);
  EXPECT_EQ(lines("INFO", "IP monitor shutting down"), 1u);
}

}  // namespace
}  // namespace korvel
