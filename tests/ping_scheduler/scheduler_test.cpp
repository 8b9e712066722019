/*
 * Checks the ping scheduler's published state, its credential comparison and its start-up
 * sequence, all on virtual time. SchedulerRig hands over a ready scheduler wired to a fake ping
 * API, token entries and captured logs. StartupRig instead assembles the hooks that
 * start_ping_scheduler_with consumes, and each hook appends to one shared order list, so a test
 * can assert which task was spawned, which ping was sent and which notification was shown, and in
 * what sequence. Spawned tasks run until they suspend, so effects can be checked straight after a
 * call, and settle or advance drive the rest.
 */
#include "ping_scheduler/ping_scheduler.hpp"

#include "ping_scheduler/scheduler_fakes.hpp"

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono;
using testing::MemoryTokenEntry;
using testing::SchedulerRig;

// Runs the awaitable set_auth_state as a task on the rig's virtual executor, so a plain test body
// can call it and then check the state.
void set_auth(SchedulerRig& rig, AuthState auth) {
  // The scheduler and state go in as coroutine parameters, which are copied into the frame, rather
  // than as captures: the lambda's closure is a temporary that dies after the call, and captures
  // would then dangle once the coroutine suspends.
  rig.vt.spawn([](std::shared_ptr<PingScheduler> s, AuthState a) -> asio::awaitable<void> {
    co_await s->set_auth_state(a);
  }(rig.scheduler, auth));
}

// update_auth is the light path: it changes only the auth field and wakes state followers, while
// the venues, both flags, the schedule and its generation stay as the successful ping left them.
TEST(PingSchedulerState, UpdateAuthKeepsTheRestAndTheSchedule) {
  SchedulerRig rig;
  rig.api->answer(PingResponse{std::nullopt, {{1, "HQ", true}}});
  // A successful ping first, so venues=1 and both flags are true, and any reset would show.
  ASSERT_TRUE(rig.ping().ok());
  const auto schedule = rig.scheduler->schedule();
  // Taken before the update: an unchanged generation proves the ping loop's change signal was not
  // notified.
  const auto generation = rig.scheduler->schedule_changed().generation();
  // Subscribed before the update, so it starts with the current value seen and has_changed reports
  // only the update.
  auto follower = rig.scheduler->subscribe();

  rig.scheduler->update_auth(AuthState::Enrolling);

  EXPECT_TRUE(follower.has_changed());
  EXPECT_EQ(rig.scheduler->current_state(), (SchedulerState{{"HQ"}, true, true, AuthState::Enrolling}));
  EXPECT_EQ(rig.scheduler->schedule(), schedule);
  EXPECT_EQ(rig.scheduler->schedule_changed().generation(), generation) << "the loop is not woken";
  EXPECT_TRUE(rig.logs.contains("State update: auth=Enrolling, venues=1, has_successful_ping=true, initialized=true"));
}

// Unlike update_auth, set_auth_state drops the venues and the successful-ping flag, keeps
// initialized, resets the schedule to its default and bumps the schedule generation so the ping
// loop wakes.
TEST(PingSchedulerState, SetAuthStateResetsPublishesAndWakes) {
  SchedulerRig rig;
  rig.api->answer(PingResponse{std::nullopt, {{1, "HQ", true}}});
  ASSERT_TRUE(rig.ping().ok());
  const auto generation = rig.scheduler->schedule_changed().generation();

  set_auth(rig, AuthState::SignedOut);

  EXPECT_EQ(rig.scheduler->current_state(), (SchedulerState{{}, false, true, AuthState::SignedOut}));
  EXPECT_EQ(rig.scheduler->schedule(), Schedule{});
  EXPECT_GT(rig.scheduler->schedule_changed().generation(), generation);
  EXPECT_TRUE(
      rig.logs.contains("State update: auth=SignedOut, venues=0, has_successful_ping=false, initialized=true"));
}

// Followers are woken on every publish, not only on a different value; republishing an identical
// state still counts as a change.
TEST(PingSchedulerState, EveryPublishWakesFollowersEvenWhenEqual) {
  SchedulerRig rig;
  const SchedulerState same{{"HQ"}, true, true, AuthState::SignedIn};
  rig.scheduler->publish_state(same);
  auto follower = rig.scheduler->subscribe();
  EXPECT_FALSE(follower.has_changed()) << "a new follower has seen the current value";
  rig.scheduler->publish_state(same);
  EXPECT_TRUE(follower.has_changed());
}

// One row of the credential_changed table: the device and user tokens stored when the check runs,
// whether reading the device token fails, the kind and text of the credential the caller used, and
// the expected answer.
struct ChangedCase {
  const char* name;
  std::optional<std::string> device_now;
  std::optional<std::string> user_now;
  bool keychain_failure;
  TokenKind kind;
  std::string token;
  bool changed;
};

class PingSchedulerCredentialChanged : public ::testing::TestWithParam<ChangedCase> {};

TEST_P(PingSchedulerCredentialChanged, FalseOnlyForTheSameKindAndText) {
  const auto& c = GetParam();
  SchedulerRig rig(AuthState::SignedIn, c.device_now, c.user_now);
  if (c.keychain_failure) rig.device_token->fail_get(ClientError::keychain("Failed to get token: x"));
  EXPECT_EQ(rig.scheduler->credential_changed(c.kind, c.token), c.changed);
}

// An answer of false needs the same kind and the exact same text, so d1x against d1 is a change; a
// device token present while the caller used the legacy user token is a change even though the
// user text matches; an empty store or a failing read both count as changed. The last argument
// names each instantiation after its row.
INSTANTIATE_TEST_SUITE_P(
    PingScheduler, PingSchedulerCredentialChanged,
    ::testing::Values(ChangedCase{"SameDevice", "d1", std::nullopt, false, TokenKind::Device, "d1", false},
                      ChangedCase{"SameLegacy", std::nullopt, "u1", false, TokenKind::Legacy, "u1", false},
                      ChangedCase{"DeviceStoredMeanwhile", "d1", "u1", false, TokenKind::Legacy, "u1", true},
                      ChangedCase{"OtherText", "d2", std::nullopt, false, TokenKind::Device, "d1", true},
                      ChangedCase{"Prefix", "d1x", std::nullopt, false, TokenKind::Device, "d1", true},
                      ChangedCase{"NothingStored", std::nullopt, std::nullopt, false, TokenKind::Device, "d1", true},
                      ChangedCase{"StoreFailure", "d1", std::nullopt, true, TokenKind::Device, "d1", true}),
    [](const ::testing::TestParamInfo<ChangedCase>& info) { return std::string(info.param.name); });

TEST(PingSchedulerState, SlotKeepsTheFirstScheduler) {
  SchedulerRig a;
  SchedulerRig b;
  rt::SetOnce<std::shared_ptr<PingScheduler>> slot;
  EXPECT_TRUE(slot.set(a.scheduler));
  EXPECT_FALSE(slot.set(b.scheduler));
  EXPECT_EQ(*slot.get(), a.scheduler);
}

// ---- Start-up ------------------------------------------------------------------------------------

asio::awaitable<void> until(rt::ShutdownToken shutdown) { co_await shutdown.cancelled(); }

// Start-up harness: hooks() builds the SchedulerStartHooks from these members, start() launches
// start-up on virtual time, and the vectors record what the hooks saw.
struct StartupRig {
  StartupRig() {
    // Sends go into the same list as spawns, so a test sees whether a ping went out before or
    // after a given task started.
    api->on_send([this] { order.push_back("ping"); });
  }

  SchedulerStartHooks hooks() {
    SchedulerStartHooks h;
    h.api = api;
    h.store = CredentialStore{user_token, device_token};
    h.executor = vt.executor();
    h.clock = &vt.clock();
    h.slot = &slot;
    // The name is recorded before the task is spawned, so order lists tasks in the sequence
    // start-up launched them.
    h.spawn = [this](asio::awaitable<void> task, std::string_view name) {
      order.emplace_back(name);
      asio::co_spawn(vt.io(), std::move(task), [this, n = std::string(name)](std::exception_ptr e) {
        if (e) failures.push_back(n);
      });
    };
    // The tray loop and the IP monitor do no work here: each just waits for its shutdown token to
    // be cancelled.
    h.tray_view_loop = [this](rt::WatchReceiver<SchedulerState>) { return until(loops); };
    h.show_notification = [this](std::string title, std::string body) {
      order.emplace_back("notification");
      notifications.emplace_back(std::move(title), std::move(body));
    };
    h.ip_monitor = [](std::shared_ptr<PingScheduler>, rt::ShutdownToken t) { return until(std::move(t)); };
    h.start_acquisition = [this] { order.emplace_back("start_acquisition"); };
    h.start_device_detection = [this](rt::ShutdownToken) { order.emplace_back("start_device_detection"); };
    return h;
  }

  void start() {
    // Start-up runs as its own task; done turns true only once start_ping_scheduler_with returns,
    // which tells a test whether start-up is still held at the first ping.
    vt.spawn(
        [](SchedulerStartHooks h, rt::ShutdownToken l, rt::ShutdownToken d,
           std::shared_ptr<bool> done) -> asio::awaitable<void> {
          co_await start_ping_scheduler_with(std::move(h), std::move(l), std::move(d));
          *done = true;
        }(hooks(), loops, detection, done),
        "start_ping_scheduler");
  }

  // Cancelling loops ends the tasks waiting on it, and settling lets them and their completion
  // handlers finish while the members they write to still exist.
  ~StartupRig() {
    loops.cancel();
    vt.settle();
  }

  testing::LogCapture logs;
  testing::VirtualTime vt;
  std::shared_ptr<testing::FakePingApi> api = std::make_shared<testing::FakePingApi>();
  std::shared_ptr<MemoryTokenEntry> device_token = std::make_shared<MemoryTokenEntry>();
  std::shared_ptr<MemoryTokenEntry> user_token = std::make_shared<MemoryTokenEntry>();
  rt::SetOnce<std::shared_ptr<PingScheduler>> slot;
  rt::ShutdownToken loops;
  rt::ShutdownToken detection;
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
  std::vector<std::string> order;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::string> failures;
};

// With the first ping held, start-up stops after spawning the tray loop and sending the ping, yet
// the slot already holds an uninitialized, signed-in scheduler; releasing the ping lets the
// remaining steps run in fixed order.
TEST(PingSchedulerStartup, LaterStepsWaitForTheFirstPing) {
  StartupRig rig;
  rig.device_token->store("device-tok-1");
  rig.api->hold();
  rig.start();

  EXPECT_EQ(rig.order, (std::vector<std::string>{"run_tray_view_loop", "ping"}));
  ASSERT_TRUE(rig.slot.is_set()) << "the slot is filled before the first ping";
  const auto scheduler = *rig.slot.get();
  EXPECT_EQ(scheduler->current_state(), (SchedulerState{{}, false, false, AuthState::SignedIn}));
  EXPECT_TRUE(rig.logs.contains("Ping interval: server-directed (default 4h)"));
  // The stored token device-tok-1 has 12 characters, and the log shows only its last three behind
  // the mask.
  EXPECT_TRUE(rig.logs.contains("Startup: Device token found (12 chars, ***k-1), initial state = SignedIn"));
  EXPECT_FALSE(*rig.done);

  rig.api->release();
  rig.vt.settle();

  EXPECT_EQ(rig.order, (std::vector<std::string>{"run_tray_view_loop", "ping", "run_ip_monitor", "ping_loop",
                                                 "start_acquisition", "start_device_detection"}));
  EXPECT_TRUE(rig.notifications.empty());
  EXPECT_TRUE(*rig.done);
  EXPECT_EQ(scheduler->current_state(), (SchedulerState{{}, true, true, AuthState::SignedIn}));
  EXPECT_TRUE(rig.failures.empty());
}

// Without a token the user is notified once, before the first attempt, which sends nothing; the
// loop then parks, waiting for sign-in or shutdown.
TEST(PingSchedulerStartup, NoTokenNotifiesOnceAndParksTheLoop) {
  StartupRig rig;
  // With no token the first attempt sends nothing; its line marks where it ended.
  rig.logs.on_line([&rig](std::string_view line) {
    if (line.find("No credential available") != std::string_view::npos) rig.order.emplace_back("first ping");
  });
  rig.start();
  // Cleared right after start so later log lines add nothing to order.
  rig.logs.on_line(nullptr);

  EXPECT_EQ(rig.notifications,
            (std::vector<std::pair<std::string, std::string>>{
                {"Korvel Companion", "Please sign in using the tray menu to enable the Korvel Companion functions."}}));
  EXPECT_EQ(rig.order, (std::vector<std::string>{"run_tray_view_loop", "notification", "first ping", "run_ip_monitor",
                                                 "ping_loop", "start_acquisition", "start_device_detection"}));
  EXPECT_TRUE(rig.logs.contains("Startup: no token found (No token in keychain), initial state = SignedOut"));
  EXPECT_TRUE(rig.logs.contains("No credential available: No token in keychain"));
  EXPECT_TRUE(rig.logs.contains("No ping scheduled, waiting for sign-in or shutdown"));
  EXPECT_EQ((*rig.slot.get())->current_state(), (SchedulerState{{}, false, true, AuthState::SignedOut}));
  // No pending sleep shows the parked loop waits on its change signal, not on a timer.
  EXPECT_EQ(rig.vt.clock().pending_sleeps(), 0u);
  EXPECT_EQ(rig.api->sent(), 0u);
}

// A failing token read is treated as signed out and notified, but unlike a missing token the first
// ping counts as a failure and a retry is scheduled; once the store reads again, the retry within
// a minute sends a ping and the state becomes signed in.
TEST(PingSchedulerStartup, StoreFailureNotifiesAndTheFirstPingRetriesOnTheBackOff) {
  StartupRig rig;
  rig.device_token->fail_get(ClientError::keychain("Failed to get token: x"));
  rig.start();

  EXPECT_EQ(rig.notifications.size(), 1u);
  EXPECT_TRUE(rig.logs.contains(
      "Startup: keychain error reading token (Keychain error: Failed to get token: x), treating as SignedOut"));
  const auto scheduler = *rig.slot.get();
  EXPECT_EQ(scheduler->schedule().consecutive_failures, 1u);
  // Clears the injected failure so the retry can read the stored token.
  rig.device_token->fail_get(std::nullopt);
  rig.device_token->store("device-tok-1");
  rig.vt.advance(minutes(1));
  EXPECT_EQ(rig.api->sent(), 1u);
  EXPECT_EQ(scheduler->current_state().auth, AuthState::SignedIn);
}

}  // namespace
}  // namespace korvel
