/*
 * Tests the device watch, which turns system device-interface and power notifications into
 * Arrival, Removal and Resume items on a DeviceEventChannel. FakeSystem stands in for the
 * platform: it appends each registration and release to a shared SystemScript, answers with the
 * script's return codes and hands out handles 1 (monitor), 2 (USB hub) and 3 (power). The script
 * keeps the EventContext from the latest registration, so a test can play the system's callbacks
 * through on_device_action and on_power_event. Its during_unregister hook lets a callback arrive
 * in the middle of a release. The start tests check that registration goes monitor, USB hub,
 * power, that releases follow in that same order when the watch is destroyed, and that the channel
 * closes only after the last release.
 */
#include "device_watch/device_watch.hpp"

#include "device_watch/device_watch_system.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using device_watch::EventContext;
using device_watch::InterfaceClass;
using device_watch::SystemHandle;

// Records every system call in order and answers with the codes a test sets.
struct SystemScript {
  // Each entry is one call in the order made, such as "unregister 2" for the USB hub handle; tests
  // compare the whole list.
  std::vector<std::string> calls;
  // Index 0 answers the monitor registration and index 1 the USB hub; a nonzero code makes that
  // registration fail and leaves its handle null.
  std::array<std::uint32_t, 2> register_rc{0, 0};  // monitor, USB hub
  std::uint32_t power_rc = 0;
  // With power_rc 0 but this false, the power registration reports success yet hands back no
  // handle, and the watch then runs without resume.
  bool power_handle = true;
  // Returned by both interface releases, so a nonzero code is logged once for the monitor and once
  // for the USB hub.
  std::uint32_t unregister_rc = 0;
  std::uint32_t power_unregister_rc = 0;
  // Points to the context passed to the most recent registration; tests use it to deliver
  // callbacks as the system would.
  EventContext* context = nullptr;
  // Runs inside an unregistration, as a callback the system is still delivering would.
  std::function<void(EventContext&)> during_unregister;
  // Whether the channel was already closed when each release ran.
  std::vector<bool> closed_at_release;
  // The channel handed to start; released() samples whether it was already closed at each release.
  DeviceEventChannel channel;
};

// Handles are only compared and printed, so small integers cast to the handle type keep the call
// list readable.
SystemHandle fake_handle(std::uintptr_t n) { return reinterpret_cast<SystemHandle>(n); }

class FakeSystem final : public device_watch::DeviceWatchSystem {
 public:
  explicit FakeSystem(std::shared_ptr<SystemScript> script) : script_(std::move(script)) {}

  std::uint32_t register_interface_notification(InterfaceClass interface_class, EventContext& context,
                                                SystemHandle& handle) override {
    const bool monitor = interface_class == InterfaceClass::Monitor;
    script_->calls.push_back(monitor ? "register monitor" : "register usb hub");
    script_->context = &context;
    const std::uint32_t rc = script_->register_rc[monitor ? 0 : 1];
    // Only a successful registration gets a handle: 1 for the monitor, 2 for the USB hub.
    handle = rc == 0 ? fake_handle(monitor ? 1 : 2) : nullptr;
    return rc;
  }
  std::uint32_t unregister_interface_notification(SystemHandle handle) override {
    // The handle's number names the released registration, so "unregister 1" is the monitor and
    // "unregister 2" the USB hub.
    script_->calls.push_back("unregister " + std::to_string(reinterpret_cast<std::uintptr_t>(handle)));
    // Runs before the return code goes back, so the check and the hook happen while the watch is
    // still inside this release.
    released();
    return script_->unregister_rc;
  }
  std::uint32_t register_suspend_resume(EventContext& context, SystemHandle& handle) override {
    script_->calls.push_back("register power");
    script_->context = &context;
    // Handle 3 needs both a zero code and power_handle set; otherwise the watch holds nothing to
    // release for power.
    handle = script_->power_rc == 0 && script_->power_handle ? fake_handle(3) : nullptr;
    return script_->power_rc;
  }
  std::uint32_t unregister_suspend_resume(SystemHandle handle) override {
    script_->calls.push_back("unregister power " + std::to_string(reinterpret_cast<std::uintptr_t>(handle)));
    released();
    return script_->power_unregister_rc;
  }

 private:
  void released() {
    // Recorded before the hook runs, so the entry shows the channel as it was when the release
    // began.
    script_->closed_at_release.push_back(script_->channel.is_closed());
    // The hook gets the context of the latest registration, which after a full start is the one
    // given to the power registration.
    if (script_->during_unregister) script_->during_unregister(*script_->context);
  }

  std::shared_ptr<SystemScript> script_;
};

// Takes every item queued so far without blocking, stopping when try_receive comes back empty; the
// start test shows items are still taken after the channel is closed.
std::vector<DeviceEventKind> drain(const DeviceEventChannel& channel) {
  std::vector<DeviceEventKind> items;
  while (auto item = channel.try_receive()) items.push_back(*item);
  return items;
}

// The FakeSystem shares the script, so a test can still read the calls and the channel after the
// watch is gone.
Result<DeviceWatch, std::string> start(const std::shared_ptr<SystemScript>& script) {
  return device_watch::start_device_watch(script->channel, std::make_unique<FakeSystem>(script));
}

TEST(DeviceWatchEvents, DebugTextIsTheVariantName) {
  EXPECT_EQ(debug_text(DeviceEventKind::Arrival), "Arrival");
  EXPECT_EQ(debug_text(DeviceEventKind::Removal), "Removal");
  EXPECT_EQ(debug_text(DeviceEventKind::Resume), "Resume");
}

TEST(DeviceWatchEvents, DeviceActionsMapToArrivalAndRemovalOnly) {
  struct Case {
    std::uint32_t action;
    std::optional<DeviceEventKind> kind;
  };
  const Case cases[] = {
      {0, DeviceEventKind::Arrival},  // interface arrival
      {1, DeviceEventKind::Removal},  // interface removal
      {2, std::nullopt},              // query remove
      {3, std::nullopt},              // query remove failed
      {4, std::nullopt},              // remove pending
      {5, std::nullopt},              // remove complete
      {6, std::nullopt},              // custom event
      {7, std::nullopt},              // instance enumerated
      {8, std::nullopt},              // instance started
      {9, std::nullopt},              // instance removed
      {0xffffffffu, std::nullopt},
  };
  // Each action is checked twice: the pure mapping, and the callback path, which must send exactly
  // that one item and log one DEBUG line, or send nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(device_watch::kind_of_device_action(c.action), c.kind);
    testing::LogCapture log;
    DeviceEventChannel channel;
    EventContext context(channel);
    device_watch::on_device_action(context, c.action);
    const auto sent = drain(channel);
    if (c.kind) {
      EXPECT_EQ(sent, std::vector<DeviceEventKind>{*c.kind});
      EXPECT_EQ(log.count("[korvel_companion_lib::device_watch_windows][DEBUG] Device watch event: " +
                          std::string(debug_text(*c.kind))),
                1u);
    } else {
      EXPECT_TRUE(sent.empty());
      // Ignored actions stay silent: not even a debug line is written.
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST(DeviceWatchEvents, OnlyTheAutomaticResumeMapsToResume) {
  struct Case {
    std::uint32_t type;
    std::optional<DeviceEventKind> kind;
  };
  const Case cases[] = {
      {18, DeviceEventKind::Resume},  // automatic resume
      {4, std::nullopt},              // suspend
      {7, std::nullopt},              // resume after user input
      {10, std::nullopt},             // power status change
      {0x8013, std::nullopt},         // power setting change
      {0, std::nullopt},
  };
  // Both the mapping and the callback are checked, so only type 18 may put an item on the channel.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(device_watch::kind_of_power_event(c.type), c.kind);
    DeviceEventChannel channel;
    EventContext context(channel);
    device_watch::on_power_event(context, c.type);
    const auto sent = drain(channel);
    if (c.kind) {
      EXPECT_EQ(sent, std::vector<DeviceEventKind>{*c.kind});
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST(DeviceWatchEvents, ASendToAClosedChannelIsDroppedQuietly) {
  DeviceEventChannel channel;
  // Closing before the callbacks run shows that a send to a closed channel neither queues the item
  // nor breaks the callback.
  channel.close();
  EventContext context(channel);
  device_watch::on_device_action(context, 0);
  device_watch::on_power_event(context, 18);
  EXPECT_EQ(channel.size(), 0u);
}

TEST(DeviceWatchStart, RegistersInOrderAndReleasesInOrderBeforeClosingTheChannel) {
  testing::LogCapture log;
  auto script = std::make_shared<SystemScript>();
  {
    auto watch = start(script);
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ(script->calls, (std::vector<std::string>{"register monitor", "register usb hub", "register power"}));
    EXPECT_TRUE(log.contains(
        "[korvel_companion_lib::device_watch_windows][INFO] Device watch started (monitor and USB hub interfaces "
        "and resume)"));
    // These callbacks arrive while the watch lives; their items must still be in the channel after
    // the watch is destroyed below.
    device_watch::on_device_action(*script->context, 0);
    device_watch::on_power_event(*script->context, 18);
    EXPECT_FALSE(script->channel.is_closed());
  }
  // Leaving the scope destroyed the watch: releases ran in registration order, monitor 1, USB hub
  // 2, power 3.
  EXPECT_EQ(script->calls, (std::vector<std::string>{"register monitor", "register usb hub", "register power",
                                                     "unregister 1", "unregister 2", "unregister power 3"}));
  // All three releases saw an open channel, so the close comes after the last release.
  EXPECT_EQ(script->closed_at_release, (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(script->channel.is_closed());
  // Events sent before the end can still be taken.
  EXPECT_EQ(drain(script->channel), (std::vector<DeviceEventKind>{DeviceEventKind::Arrival, DeviceEventKind::Resume}));
}

TEST(DeviceWatchStart, AFailedRegistrationReleasesWhatCameBeforeAndMakesNoPowerCall) {
  struct Case {
    std::array<std::uint32_t, 2> register_rc;
    std::vector<std::string> calls;
    std::string error;
  };
  // CR 13 on the monitor stops at once; CR 52 on the USB hub first releases monitor handle 1.
  // Neither reaches the power registration, and the error text carries the code.
  const Case cases[] = {
      {{13, 0}, {"register monitor"}, "CM_Register_Notification failed: CR 13"},
      {{0, 52}, {"register monitor", "register usb hub", "unregister 1"}, "CM_Register_Notification failed: CR 52"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testing::LogCapture log;
    auto script = std::make_shared<SystemScript>();
    script->register_rc = c.register_rc;
    auto watch = start(script);
    ASSERT_FALSE(watch.ok());
    EXPECT_EQ(watch.error(), c.error);
    EXPECT_EQ(script->calls, c.calls);
    // A failed start still closes the channel, and nothing was queued in it.
    EXPECT_TRUE(script->channel.is_closed());
    EXPECT_EQ(script->channel.size(), 0u);
    EXPECT_FALSE(log.contains("Device watch started"));
  }
}

TEST(DeviceWatchStart, WithoutAResumeRegistrationItRunsWithoutResume) {
  struct Case {
    std::uint32_t power_rc;
    bool power_handle;
    bool error_logged;
  };
  // In the first case the power registration fails with code 5 and one ERROR line is logged; in
  // the second it returns 0 but yields no handle and nothing is logged. Both still start.
  for (const Case c : {Case{5, false, true}, Case{0, false, false}}) {
    SCOPED_TRACE(c.power_rc);
    testing::LogCapture log;
    auto script = std::make_shared<SystemScript>();
    script->power_rc = c.power_rc;
    script->power_handle = c.power_handle;
    {
      auto watch = start(script);
      ASSERT_TRUE(watch.ok());
      EXPECT_EQ(log.count("[korvel_companion_lib::device_watch_windows][ERROR] PowerRegisterSuspendResumeNotification "
                          "failed: error 5; no scan runs on wake"),
                c.error_logged ? 1u : 0u);
      EXPECT_TRUE(log.contains("[INFO] Device watch started (monitor and USB hub interfaces, without resume)"));
    }
    // No "unregister power" entry: without a handle there is nothing to release.
    EXPECT_EQ(script->calls, (std::vector<std::string>{"register monitor", "register usb hub", "register power",
                                                       "unregister 1", "unregister 2"}));
    EXPECT_TRUE(script->channel.is_closed());
  }
}

TEST(DeviceWatchStop, ACallbackDuringReleaseStillReachesTheChannel) {
  auto script = std::make_shared<SystemScript>();
  // Each of the three releases sends one Removal through the context while the watch is stopping.
  script->during_unregister = [](EventContext& context) { device_watch::on_device_action(context, 1); };
  {
    auto watch = start(script);
    ASSERT_TRUE(watch.ok());
  }
  // Three Removals, one per release, reach the channel because it closes only after the last
  // release.
  EXPECT_EQ(drain(script->channel), std::vector<DeviceEventKind>(3, DeviceEventKind::Removal));
  EXPECT_TRUE(script->channel.is_closed());
}

TEST(DeviceWatchStop, AFailedReleaseIsLoggedTheRestStillGoAndALateCallbackFindsNoSender) {
  testing::LogCapture log;
  auto script = std::make_shared<SystemScript>();
  // One code serves both interface releases, so the monitor and USB hub each log a CR 23 line; the
  // power release fails with 6.
  script->unregister_rc = 23;
  script->power_unregister_rc = 6;
  EventContext* context = nullptr;
  {
    auto watch = start(script);
    ASSERT_TRUE(watch.ok());
    // Kept past the watch's life so a late callback can be delivered after the stop.
    context = script->context;
  }
  // A failed release does not stop the ones after it: all three still run.
  EXPECT_EQ(script->calls, (std::vector<std::string>{"register monitor", "register usb hub", "register power",
                                                     "unregister 1", "unregister 2", "unregister power 3"}));
  EXPECT_EQ(log.count("[korvel_companion_lib::device_watch_windows][ERROR] CM_Unregister_Notification failed: CR 23"),
            2u);
  EXPECT_EQ(log.count("[ERROR] PowerUnregisterSuspendResumeNotification failed: error 6"), 1u);
  EXPECT_TRUE(script->channel.is_closed());
  // The system may still call back after a failed release: the context is still there, with
  // nothing to send to.
  device_watch::on_device_action(*context, 0);
  device_watch::on_power_event(*context, 18);
  // The late Arrival and Resume are dropped, leaving the channel empty.
  EXPECT_EQ(script->channel.size(), 0u);
}

TEST(DeviceWatchStop, MovedAndDefaultWatchesReleaseOnce) {
  auto script = std::make_shared<SystemScript>();
  {
    DeviceWatch empty;
    auto watch = start(script);
    ASSERT_TRUE(watch.ok());
    // Neither the moved-from result nor the moved-from watch may release again, and assigning into
    // the default-constructed watch adds no release of its own.
    DeviceWatch moved = std::move(*watch);
    empty = std::move(moved);
  }
  // Three registrations plus exactly three releases: each handle was released once across the
  // moves.
  EXPECT_EQ(script->calls.size(), 6u);
}

TEST(DeviceWatchStart, ThePlatformWatchStarts) {
  testing::LogCapture log;
  DeviceEventChannel channel;
  // Uses the platform's own system rather than FakeSystem.
  auto watch = start_device_watch(channel);
#ifdef _WIN32
  // Wine exports no CM_Register_Notification: the missing export reads as CR_CALL_NOT_IMPLEMENTED.
  if (!watch.ok()) {
    EXPECT_EQ(watch.error(), "CM_Register_Notification failed: CR 52");
    return;
  }
#endif
  ASSERT_TRUE(watch.ok());
  EXPECT_TRUE(log.contains("Device watch started (monitor and USB hub interfaces"));
  *watch = DeviceWatch();
  // Replacing the watch with a default one stops it, and stopping closes the channel.
  EXPECT_TRUE(channel.is_closed());
}

// Callbacks arrive on several system threads at once; each thread's events keep their order.
TEST(DeviceWatchConcurrency, ConcurrentCallbacksKeepEachThreadsOrder) {
  constexpr int kThreads = 4;
  // With 1000 steps per thread, steps 0, 3, ..., 999 give 334 Arrivals per thread, while Removal
  // and Resume get 333 each.
  constexpr int kPerThread = 1000;
  testing::LogCapture log;  // keeps the debug lines off standard output
  auto script = std::make_shared<SystemScript>();
  auto watch = start(script);
  ASSERT_TRUE(watch.ok());
  EventContext& context = *script->context;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&context] {
      // Every thread sends Arrival, Removal, Resume, Arrival, ... with ignored notifications in
      // between.
      for (int i = 0; i < kPerThread; ++i) {
        switch (i % 3) {
          case 0:
            device_watch::on_device_action(context, 0);
            break;
          case 1:
            device_watch::on_device_action(context, 1);
            // Action 2 here and power type 4 below are ignored and must leave no item in the
            // stream.
            device_watch::on_device_action(context, 2);
            break;
          default:
            device_watch::on_power_event(context, 4);
            device_watch::on_power_event(context, 18);
            break;
        }
      }
    });
  }
  // Joining before the stop means every callback has finished sending before the channel closes,
  // so all 4000 items are there.
  for (auto& thread : threads) thread.join();
  *watch = DeviceWatch();

  // The merged stream is an interleaving of the threads' cycles exactly when, after every item,
  // no more threads are past a step than are past the step before it, and at most all of them
  // have started a cycle they have not finished.
  const auto items = drain(script->channel);
  // 4 threads times 1000 steps, each step sending exactly one item.
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kThreads * kPerThread));
  int arrivals = 0, removals = 0, resumes = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    switch (items[i]) {
      case DeviceEventKind::Arrival:
        ++arrivals;
        break;
      case DeviceEventKind::Removal:
        ++removals;
        break;
      case DeviceEventKind::Resume:
        ++resumes;
        break;
    }
    // Example: two threads that have each sent Arrival then Removal give 2 >= 2 >= 0 with 2 cycles
    // open; a fifth Arrival before any Resume would make arrivals - resumes 5, over kThreads.
    ASSERT_TRUE(arrivals >= removals && removals >= resumes && arrivals - resumes <= kThreads) << "at item " << i;
  }
  EXPECT_EQ(arrivals, kThreads * 334);
  EXPECT_EQ(removals, kThreads * 333);
  EXPECT_EQ(resumes, kThreads * 333);
}

}  // namespace
}  // namespace korvel
