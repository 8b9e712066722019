/*
 * Tests for the device scan loop and its helpers, run over the scheduler's fakes on virtual time.
 * FakeSettingsApi scripts the settings answers and can hold a request at a cancellable gate, and
 * FakeSource scripts device snapshots and records the virtual time of each. LoopRig wires both
 * into a ScanContext, owns the event channel and shutdown token, and on start() hands its only
 * strong reference to the context to the loop. Each test sends events, advances virtual time and
 * checks requests sent, snapshot times and this module's log lines. DetectionRig covers
 * start_device_detection_with and the parts it needs before a loop is spawned.
 */
#include "device_scan_loop/device_scan_loop.hpp"

#include "ping_scheduler/scheduler_fakes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::SchedulerRig;

// Log tag of the module under test; module_lines cuts each line just after it, so
// "[korvel_companion_lib::device_scan_loop][INFO] Device scan" becomes "INFO] Device scan".
constexpr std::string_view kModule = "[korvel_companion_lib::device_scan_loop]";

// Answers in order (then "on"); can hold each request at a gate that honours cancellation, as a
// real request abandoned by the loop must.
class FakeSettingsApi final : public SettingsApi {
 public:
  // Queued answers are used first in, first out, one per request; once the queue is empty every
  // request is answered "on".
  void answer(ClientResult<SettingsResponse> result) { answers_.push_back(std::move(result)); }
  // held_ is never reset, so after hold() every later request waits at the gate until a release or
  // a cancellation.
  void hold() { held_ = true; }
  // Sends one value through the gate, which lets one held request go on; the rig's destructor
  // calls this too.
  void release() { gate_.send(1); }
  // Runs when a request is sent, before the gate.
  void on_send(std::function<void()> hook) { on_send_ = std::move(hook); }

  const std::vector<std::string>& calls() const { return calls_; }
  // Counts requests when they are sent, not when answered, so a request held at the gate already
  // counts.
  std::size_t sent() const { return calls_.size(); }
  int cancelled() const { return cancelled_; }

  // Records the token and runs the hook before the gate, so a test can change the stored
  // credential while the request is still out.
  asio::awaitable<ClientResult<SettingsResponse>> fetch_settings(std::string device_token) override {
    calls_.push_back(device_token);
    if (on_send_) on_send_();
    if (held_) {
      // Cancelling the awaiting coroutine surfaces as an exception from receive; counting it and
      // rethrowing keeps the abort visible to the loop, as DeviceScanShutdownInCheck expects with
      // cancelled() == 1.
      try {
        (void)co_await gate_.receive();
      } catch (...) {
        ++cancelled_;
        throw;
      }
    }
    // An empty script means "on", so tests that do not care about settings still scan.
    if (answers_.empty()) co_return SettingsResponse{true};
    auto result = std::move(answers_.front());
    answers_.pop_front();
    co_return result;
  }

 private:
  std::deque<ClientResult<SettingsResponse>> answers_;
  std::vector<std::string> calls_;
  bool held_ = false;
  int cancelled_ = 0;
  rt::Channel<int> gate_;
  std::function<void()> on_send_;
};

// Snapshots in order (then empty ones); records the virtual time of each.
class FakeSource final : public DeviceSource {
 public:
  // Holds a reference, so the clock must outlive the source; LoopRig and DetectionRig keep the
  // scheduler rig, which owns the clock, as an earlier member.
  explicit FakeSource(rt::Clock& clock) : clock_(clock) {}
  // Each scripted step is used once, in order; a step may throw to simulate a failed enumeration.
  void then(std::function<DeviceSnapshot()> step) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(step));
  }
  void then(DeviceSnapshot snapshot) {
    then([snapshot] { return snapshot; });
  }
  // Returns a copy under the lock, since the snapshot may be taken on another executor while the
  // test reads.
  std::vector<rt::SteadyTime> taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }

  // The time is recorded before the step runs, and the step runs outside the lock so a slow or
  // throwing step never holds the mutex.
  DeviceSnapshot take_device_snapshot() override {
    std::function<DeviceSnapshot()> step;
    {
      std::lock_guard lock(mutex_);
      taken_.push_back(clock_.steady_now());
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      }
    }
    // Past the end of the script, snapshots are empty: zero devices.
    return step ? step() : DeviceSnapshot{};
  }

 private:
  rt::Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<std::function<DeviceSnapshot()>> script_;
  std::vector<rt::SteadyTime> taken_;
};

// One monitor whose identity field is empty; the scan tests show such a snapshot makes the loop
// retry 2 s later, up to three snapshots in all.
DeviceSnapshot unreadable_monitor() {
  DeviceSnapshot s;
  s.monitors.push_back(MonitorInfo{"\\\\?\\DISPLAY#DEL4321#5&1a2b3c&0&UID4352", std::nullopt, false});
  return s;
}

// One USB4 device; ScanOutcomesCarryTheirResult shows it is identified under a key starting "tb:".
DeviceSnapshot one_dock() {
  DeviceSnapshot s;
  s.usb4_devices.push_back(Usb4DeviceInfo{0x8086abcdULL, "PCI\\VEN_8086&DEV_1137\\3&11583659&0&68", "Dock", false});
  return s;
}

// The loop over the scheduler's fakes, on virtual time; the snapshot runs on the test's executor.
struct LoopRig {
  // Defaults to signed in with a device token and no user token; the gate tests pass nullopt for
  // both and store their own.
  explicit LoopRig(AuthState auth = AuthState::SignedIn, std::optional<std::string> device = "device-tok-1",
                   std::optional<std::string> user = std::nullopt)
      : sched(auth, std::move(device), std::move(user)) {
    ctx->scheduler = sched.scheduler;
    ctx->credentials = CredentialStore{sched.user_token, sched.device_token};
    ctx->settings_api = settings;
    ctx->source = source;
    // Blocking work runs on the virtual-time executor, so snapshots happen at exact virtual
    // instants.
    ctx->blocking = sched.vt.executor();
    ctx->clock = &sched.vt.clock();
    // context watches the ScanContext weakly, so tests can check that the loop let it go.
    context = ctx;
  }

  // Ends any loop still waiting, frees a held request so it can see the cancellation, then settles
  // before the checks.
  ~LoopRig() {
    // A loop still waiting would keep its frame, and the rig's fakes, past the test.
    shutdown.cancel();
    settings->release();
    sched.vt.settle();
    // A rig that never started has no loop to end.
    EXPECT_TRUE(!started || *ended);
    EXPECT_TRUE(sched.vt.failures().empty());
  }

  void start() {
    started = true;
    // std::exchange moves the rig's strong reference into the loop and leaves ctx null; after
    // start(), context.expired() tells whether the loop has dropped it, and tests must not touch
    // ctx.
    sched.vt.spawn(run(DeviceWatch{}, std::exchange(ctx, nullptr), events, shutdown.clone(), ended), "loop");
  }

  // done is set only when the loop returns normally, so an exception or a stuck wait leaves *ended
  // false.
  static asio::awaitable<void> run(DeviceWatch watch, std::shared_ptr<ScanContext> c, DeviceEventChannel ev,
                                   rt::ShutdownToken s, std::shared_ptr<bool> done) {
    co_await run_device_scan_loop(std::move(watch), std::move(c), std::move(ev), std::move(s));
    *done = true;
  }

  // Settling after each send lets the loop take the event at the current virtual time, before the
  // test advances it.
  void send(DeviceEventKind kind) {
    events.send(kind);
    sched.vt.settle();
  }
  void advance(rt::Duration d) { sched.vt.advance(d); }
  rt::SteadyTime now() { return sched.vt.clock().steady_now(); }

  // This module's lines, each from its level on: "INFO] Device scan ...".
  std::vector<std::string> module_lines() const {
    std::vector<std::string> out;
    for (const auto& line : sched.logs.lines()) {
      const auto at = line.find(kModule);
      if (at != std::string::npos) out.push_back(line.substr(at + kModule.size() + 1));
    }
    return out;
  }
  std::size_t count(std::string_view text) const { return sched.logs.count(text); }
  // Prefixes "[INFO] " so a report is not matched by a DEBUG or WARN line containing the same
  // words.
  std::size_t reports(std::string_view header) const { return count("[INFO] " + std::string(header)); }

  // Declared first, so its clock and logs exist when source and the other members are built.
  SchedulerRig sched;
  std::shared_ptr<FakeSettingsApi> settings = std::make_shared<FakeSettingsApi>();
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>(sched.vt.clock());
  std::shared_ptr<ScanContext> ctx = std::make_shared<ScanContext>();
  std::weak_ptr<ScanContext> context;
  DeviceEventChannel events;
  rt::ShutdownToken shutdown;
  // Shared with the loop's frame, so the flag stays valid even if the frame outlives the rig.
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
  bool started = false;
};

// ---- Bursts -------------------------------------------------------------------------------------

TEST(DeviceScanLoop, StartScansOnceAndOneArrivalScansEightSecondsLater) {
  // The start scan takes the scripted dock, the later one an empty snapshot, which the two reports
  // show as 1 and 0 devices.
  LoopRig rig;
  rig.source->then(one_dock());
  rig.start();
  EXPECT_EQ(rig.settings->sent(), 1u);
  EXPECT_EQ(rig.reports("Device scan (trigger: start): 1 device"), 1u);

  const auto t0 = rig.now();
  rig.send(DeviceEventKind::Arrival);
  EXPECT_EQ(rig.count("[DEBUG] Device event: Arrival"), 1u);
  // One event alone: the scan waits 8 s of quiet, so 1 ms short of it nothing is sent yet.
  rig.advance(8s - 1ms);
  EXPECT_EQ(rig.settings->sent(), 1u) << "still debouncing";
  rig.advance(1ms);
  EXPECT_EQ(rig.settings->sent(), 2u);
  EXPECT_EQ(rig.settings->calls().back(), "device-tok-1");
  ASSERT_EQ(rig.source->taken().size(), 2u);
  EXPECT_EQ(rig.source->taken().back() - t0, 8s);
  EXPECT_EQ(rig.reports("Device scan (trigger: plug-in, 8.0 s after last event): 0 devices"), 1u);
  EXPECT_FALSE(*rig.ended);
}

// The quiet time restarts with each event, but the burst is cut 60 s after its first event: the
// last event comes at 55 s, so the scan runs at 60 s, 5 s after it, not at 63 s.
TEST(DeviceScanLoop, EventsEveryFiveSecondsEndTheBurstSixtySecondsAfterItsFirst) {
  LoopRig rig;
  rig.start();
  const auto t0 = rig.now();
  for (int i = 0; i < 12; ++i) {  // at 0, 5, ..., 55 s
    if (i > 0) rig.advance(5s);
    rig.send(i % 2 == 0 ? DeviceEventKind::Arrival : DeviceEventKind::Removal);
  }
  // 55 s + 5 s - 1 ms puts the clock just before the 60 s cap.
  rig.advance(5s - 1ms);
  EXPECT_EQ(rig.settings->sent(), 1u) << "only the start check so far";
  rig.advance(1ms);
  EXPECT_EQ(rig.settings->sent(), 2u);
  ASSERT_EQ(rig.source->taken().size(), 2u);
  EXPECT_EQ(rig.source->taken().back() - t0, 60s);
  EXPECT_EQ(rig.reports("Device scan (trigger: plug-in, 5.0 s after last event): 0 devices"), 1u);
  EXPECT_EQ(rig.count("[DEBUG] Device event: "), 12u);
}

// name labels the case, events is the burst sent 1 s apart, trigger the expected text in the
// report.
struct TriggerCase {
  const char* name;
  std::vector<DeviceEventKind> events;
  const char* trigger;
};

class DeviceScanTrigger : public ::testing::TestWithParam<TriggerCase> {};

// After the last event 1 s and then 8 s more pass, which exceeds the 8 s quiet time, so exactly
// one check runs for the burst.
TEST_P(DeviceScanTrigger, ChosenFromTheWholeBurst) {
  const auto& c = GetParam();
  LoopRig rig;
  rig.start();
  for (auto kind : c.events) {
    rig.send(kind);
    rig.advance(1s);
  }
  rig.advance(8s);
  EXPECT_EQ(rig.settings->sent(), 2u) << "one check for the whole burst";
  EXPECT_EQ(rig.count(fmt::format("Device scan (trigger: {}, 8.0 s after last event)", c.trigger)), 1u);

  // The same counts are built directly to check that trigger_for agrees with what the loop logged.
  EventCounts burst;
  for (auto kind : c.events) burst.count(kind);
  EXPECT_EQ(scan_trigger_text(trigger_for(burst)), c.trigger);
}

// The cases show the rule: any Resume gives "wake", more removals than arrivals give "unplug",
// otherwise "plug-in", including the tie in OneOfEach.
INSTANTIATE_TEST_SUITE_P(
    DeviceScanLoop, DeviceScanTrigger,
    ::testing::Values(
        TriggerCase{"Arrival", {DeviceEventKind::Arrival}, "plug-in"},
        TriggerCase{"Removal", {DeviceEventKind::Removal}, "unplug"},
        TriggerCase{"TwoRemovalsOneArrival",
                    {DeviceEventKind::Removal, DeviceEventKind::Arrival, DeviceEventKind::Removal},
                    "unplug"},
        TriggerCase{"OneOfEach", {DeviceEventKind::Removal, DeviceEventKind::Arrival}, "plug-in"},
        TriggerCase{"ResumeAlone", {DeviceEventKind::Resume}, "wake"},
        TriggerCase{"ResumeWinsOverRemovals",
                    {DeviceEventKind::Removal, DeviceEventKind::Removal, DeviceEventKind::Resume},
                    "wake"},
        TriggerCase{"ResumeWinsOverArrivals", {DeviceEventKind::Resume, DeviceEventKind::Arrival}, "wake"}),
    [](const auto& info) { return std::string(info.param.name); });

// The burst's request is held at 8 s; removals arrive at 9 s and 10 s and the request is let go at
// 11 s.
TEST(DeviceScanLoop, EventsDuringTheSettingsRequestJoinTheBurstAndDebounceAgain) {
  LoopRig rig;
  rig.start();
  rig.settings->hold();
  const auto t0 = rig.now();
  rig.send(DeviceEventKind::Arrival);
  rig.advance(8s);
  ASSERT_EQ(rig.settings->sent(), 2u) << "the burst's check is out";

  rig.advance(1s);
  rig.send(DeviceEventKind::Removal);
  rig.advance(1s);
  rig.send(DeviceEventKind::Removal);
  rig.advance(1s);
  // The loop takes the held events only after the check returns, so the new quiet time starts at
  // release, not at the last removal.
  rig.settings->release();
  rig.sched.vt.settle();
  const auto released = rig.now();
  EXPECT_EQ(rig.source->taken().size(), 1u) << "no scan before the burst calms down again";

  rig.advance(8s - 1ms);
  EXPECT_EQ(rig.source->taken().size(), 1u);
  rig.advance(1ms);
  ASSERT_EQ(rig.source->taken().size(), 2u);
  EXPECT_EQ(rig.source->taken().back() - released, 8s);
  // 8 s debounce, 3 s of held request, then 8 s more of quiet: 19 s.
  EXPECT_EQ(rig.source->taken().back() - t0, 19s);
  // The answer to the held request serves the enlarged burst; it is not asked again.
  EXPECT_EQ(rig.settings->sent(), 2u) << "no second settings request";
  EXPECT_EQ(rig.reports("Device scan (trigger: unplug, 8.0 s after last event): 0 devices"), 1u);
  EXPECT_EQ(rig.count("[DEBUG] Device event: Removal"), 2u);
}

// The unreadable monitor makes the scan retry after 2 s, and the Resume sent meanwhile waits in
// the channel.
TEST(DeviceScanLoop, EventsDuringAScanStartANewBurst) {
  LoopRig rig;
  rig.start();
  rig.source->then(unreadable_monitor());  // the scan takes 2 s while the new event waits
  rig.send(DeviceEventKind::Arrival);
  rig.advance(8s);
  ASSERT_EQ(rig.source->taken().size(), 2u);
  rig.send(DeviceEventKind::Resume);
  rig.advance(2s);
  EXPECT_EQ(rig.reports("Device scan (trigger: plug-in, 8.0 s after last event)"), 1u);
  // The burst starts when the loop takes the event, after the scan.
  rig.advance(8s - 1ms);
  // The new burst began at 10 s, when the scan ended, so at 18 s - 1 ms its check is not sent yet.
  EXPECT_EQ(rig.settings->sent(), 2u);
  rig.advance(1ms);
  EXPECT_EQ(rig.settings->sent(), 3u) << "its own check";
  EXPECT_EQ(rig.reports("Device scan (trigger: wake, 8.0 s after last event)"), 1u);
}

// ---- The settings gate --------------------------------------------------------------------------

enum class Tokens { Device, DeviceAndUser, UserOnly, None, Unreadable };
// The service's reply to the one settings request, or the error it fails with.
enum class Fetch { On, Off, NetworkDown, ServerError, Deauthorized };

struct GateCase {
  const char* name;
  AuthState auth;
  Tokens tokens;
  Fetch fetch;
  // changed makes the device token change while the request is out; previous is the remembered
  // answer before the check, nullopt for none yet.
  bool changed;
  std::optional<bool> previous;
  // Expected.
  std::optional<std::string> outcome;  // "go on", "credential changed", or the NotScanned reason
  std::size_t requests;
  std::vector<std::string> lines;  // this module's lines, in order, from the level on
  std::optional<bool> remembered;
  bool tokens_deleted;
};

// Maps a check result to text: nullopt means the check let the scan go on.
std::string outcome_text(const std::optional<ScanOutcome>& outcome) {
  if (!outcome) return "go on";
  if (auto reason = outcome->not_scanned_reason()) return *reason;
  if (std::holds_alternative<ScanOutcome::CredentialChanged>(outcome->value)) return "credential changed";
  return "other";
}

class DeviceScanGate : public ::testing::TestWithParam<GateCase> {};

// Calls check_device_reporting directly without starting the loop, so rig.ctx is still held and
// its remembered answer can be read afterwards.
TEST_P(DeviceScanGate, DecidesLogsAndRemembers) {
  const auto& c = GetParam();
  LoopRig rig(c.auth, std::nullopt, std::nullopt);
  switch (c.tokens) {
    case Tokens::Device: rig.sched.device_token->store("device-tok-1"); break;
    case Tokens::DeviceAndUser:
      rig.sched.device_token->store("device-tok-1");
      rig.sched.user_token->store("user-tok-1");
      break;
    case Tokens::UserOnly: rig.sched.user_token->store("user-tok-1"); break;
    case Tokens::None: break;
    case Tokens::Unreadable:
      rig.sched.device_token->fail_get(ClientError::keychain("Failed to get token: vault locked"));
      break;
  }
  switch (c.fetch) {
    case Fetch::On: rig.settings->answer(SettingsResponse{true}); break;
    case Fetch::Off: rig.settings->answer(SettingsResponse{false}); break;
    case Fetch::NetworkDown: rig.settings->answer(fail(ClientError::network("connection refused"))); break;
    case Fetch::ServerError:
      rig.settings->answer(fail(ClientError::server("Settings request failed with status: 503 Service Unavailable")));
      break;
    case Fetch::Deauthorized: rig.settings->answer(fail(ClientError::deauthorized("device_revoked"))); break;
  }
  // The hook runs at send time, so the stored token differs from the one sent when the answer
  // returns.
  if (c.changed) rig.settings->on_send([&rig] { rig.sched.device_token->store("device-tok-2"); });
  if (c.previous) rig.ctx->last_reporting_answer.set(*c.previous);

  // The outer optional tells whether the check ended; the inner one is the check's own result.
  auto result = std::make_shared<std::optional<std::optional<ScanOutcome>>>();
  rig.sched.vt.spawn([](std::shared_ptr<ScanContext> ctx, rt::ShutdownToken s,
                        std::shared_ptr<std::optional<std::optional<ScanOutcome>>> out) -> asio::awaitable<void> {
    out->emplace(co_await check_device_reporting(std::move(ctx), ScanTrigger::PlugIn, std::move(s)));
  }(rig.ctx, rig.shutdown, result));
  // No virtual time is advanced, so this passes only if the check ended with the work that
  // spawning it let run.
  ASSERT_TRUE(result->has_value()) << "the check did not end";

  EXPECT_EQ(outcome_text(**result), *c.outcome);
  EXPECT_EQ(rig.settings->sent(), c.requests);
  if (c.requests > 0) {
    // Each case that sends a request sends the token stored before the hook.
    EXPECT_EQ(rig.settings->calls().front(), "device-tok-1");
  }
  EXPECT_EQ(rig.module_lines(), c.lines);
  EXPECT_EQ(rig.ctx->last_reporting_answer.get(), c.remembered);
  // A deauthorized answer removes both tokens and sends the scheduler back to waiting for setup,
  // logged by the scheduler's module.
  if (c.tokens_deleted) {
    EXPECT_FALSE(rig.sched.device_token->token());
    EXPECT_FALSE(rig.sched.user_token->token());
    EXPECT_EQ(rig.sched.scheduler->current_state().auth, AuthState::WaitingForInitialization);
    EXPECT_EQ(rig.count("[korvel_companion_lib::ping_scheduler][WARN] Device deauthorized by server (device_revoked), "
                        "waiting for setup"),
              1u);
  } else {
    // Any other case removes no token and leaves the auth state as it was.
    EXPECT_EQ(rig.sched.device_token->removes() + rig.sched.user_token->removes(), 0);
    EXPECT_EQ(rig.sched.scheduler->current_state().auth, c.auth);
  }
}

const std::string kSignedOut = "INFO] Device scan (trigger: plug-in) skipped: signed out";
const std::string kOff = "INFO] Device scan (trigger: plug-in) skipped: device reporting is off";
// Used when no answer has ever been remembered: reporting is treated as off.
const std::string kNoAnswer =
    "INFO] Device scan (trigger: plug-in) skipped: device reporting is off (no answer from Korvel yet)";
const std::string kUnreadable =
    "WARN] Settings check skipped, credential unreadable: Keychain error: Failed to get token: vault locked";
const std::string kNeedsDevice = "INFO] Settings check needs a device token; using the last answer";
const std::string kNetwork = "WARN] Settings check failed: Network error: connection refused; using the last answer";
const std::string kServer =
    "WARN] Settings check failed: Server error: Settings request failed with status: 503 Service Unavailable; using "
    "the last answer";
const std::string kChanged = "INFO] Credential changed during the settings check; scan skipped";

using A = AuthState;
// Columns follow GateCase: name, auth, tokens, fetch, changed, previous, outcome, requests, lines,
// remembered, tokens_deleted. UnreadableOn shows that with no request sent the scripted Off answer
// is never read, and the remembered true decides "go on".
const GateCase kGateCases[] = {
    // Not signed in: nothing is asked, whatever is stored.
    {"SignedOut", A::SignedOut, Tokens::Device, Fetch::On, false, true, "signed out", 0, {kSignedOut}, true, false},
    {"Enrolling", A::Enrolling, Tokens::Device, Fetch::On, false, std::nullopt, "signed out", 0, {kSignedOut},
     std::nullopt, false},
    {"WaitingForSetup", A::WaitingForInitialization, Tokens::UserOnly, Fetch::On, false, true, "signed out", 0,
     {kSignedOut}, true, false},
    {"NoToken", A::SignedIn, Tokens::None, Fetch::On, false, true, "signed out", 0, {kSignedOut}, true, false},
    // An unreadable credential or a user token alone: the last answer decides.
    {"UnreadableNoAnswer", A::SignedIn, Tokens::Unreadable, Fetch::On, false, std::nullopt,
     "device reporting is off", 0, {kUnreadable, kNoAnswer}, std::nullopt, false},
    {"UnreadableOn", A::SignedIn, Tokens::Unreadable, Fetch::Off, false, true, "go on", 0, {kUnreadable}, true, false},
    {"UnreadableOff", A::SignedIn, Tokens::Unreadable, Fetch::On, false, false, "device reporting is off", 0,
     {kUnreadable, kOff}, false, false},
    {"UserOnlyNoAnswer", A::SignedIn, Tokens::UserOnly, Fetch::On, false, std::nullopt, "device reporting is off", 0,
     {kNeedsDevice, kNoAnswer}, std::nullopt, false},
    {"UserOnlyOn", A::SignedIn, Tokens::UserOnly, Fetch::Off, false, true, "go on", 0, {kNeedsDevice}, true, false},
    {"UserOnlyOff", A::SignedIn, Tokens::UserOnly, Fetch::On, false, false, "device reporting is off", 0,
     {kNeedsDevice, kOff}, false, false},
    // The service's answer decides and is remembered.
    {"AnswerOn", A::SignedIn, Tokens::Device, Fetch::On, false, std::nullopt, "go on", 1, {}, true, false},
    {"AnswerOnOverOff", A::SignedIn, Tokens::DeviceAndUser, Fetch::On, false, false, "go on", 1, {}, true, false},
    {"AnswerOff", A::SignedIn, Tokens::Device, Fetch::Off, false, true, "device reporting is off", 1, {kOff}, false,
     false},
    // A failed request: the last answer decides, and stays.
    {"NetworkNoAnswer", A::SignedIn, Tokens::Device, Fetch::NetworkDown, false, std::nullopt,
     "device reporting is off", 1, {kNetwork, kNoAnswer}, std::nullopt, false},
    {"NetworkOn", A::SignedIn, Tokens::Device, Fetch::NetworkDown, false, true, "go on", 1, {kNetwork}, true, false},
    {"ServerErrorOff", A::SignedIn, Tokens::Device, Fetch::ServerError, false, false, "device reporting is off", 1,
     {kServer, kOff}, false, false},
    // Deauthorized: both tokens go, as after a deauthorized ping.
    {"Deauthorized", A::SignedIn, Tokens::DeviceAndUser, Fetch::Deauthorized, false, true, "signed out", 1,
     {kSignedOut}, true, true},
    // The credential changed during the request: nothing of the answer counts.
    {"ChangedOn", A::SignedIn, Tokens::Device, Fetch::On, true, std::nullopt, "credential changed", 1, {kChanged},
     std::nullopt, false},
    {"ChangedOff", A::SignedIn, Tokens::Device, Fetch::Off, true, true, "credential changed", 1, {kChanged}, true,
     false},
    {"ChangedNetwork", A::SignedIn, Tokens::Device, Fetch::NetworkDown, true, false, "credential changed", 1,
     {kChanged}, false, false},
    {"ChangedDeauthorized", A::SignedIn, Tokens::DeviceAndUser, Fetch::Deauthorized, true, true,
     "credential changed", 1, {kChanged}, true, false},
};

INSTANTIATE_TEST_SUITE_P(DeviceScanLoop, DeviceScanGate, ::testing::ValuesIn(kGateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The start check remembers "off"; the two bursts' checks then fail on the network, so the
// remembered "off" keeps deciding and no snapshot is taken.
TEST(DeviceScanLoop, ReportingOffThenNetworkDownKeepsSkippingBursts) {
  LoopRig rig;
  rig.settings->answer(SettingsResponse{false});
  rig.settings->answer(fail(ClientError::network("connection refused")));
  rig.settings->answer(fail(ClientError::network("connection refused")));
  rig.start();
  EXPECT_EQ(rig.count("Device scan (trigger: start) skipped: device reporting is off"), 1u);
  for (int burst = 0; burst < 2; ++burst) {
    rig.send(DeviceEventKind::Removal);
    rig.advance(8s);
  }
  EXPECT_EQ(rig.settings->sent(), 3u);
  EXPECT_EQ(rig.count(kNetwork), 2u);
  EXPECT_EQ(rig.count("[INFO] Device scan (trigger: unplug) skipped: device reporting is off"), 2u);
  // A remembered answer exists, so the "no answer" wording never appears.
  EXPECT_EQ(rig.count("no answer from Korvel yet"), 0u);
  EXPECT_EQ(rig.source->taken().size(), 0u);
}

// ---- The sign-in edge ---------------------------------------------------------------------------

TEST(DeviceScanLoop, SignInWithADeviceTokenScansOnce) {
  // The loop starts signed out, so the start scan is skipped once.
  LoopRig rig(AuthState::SignedOut, std::nullopt, std::nullopt);
  rig.start();
  EXPECT_EQ(rig.count("[INFO] Device scan (trigger: start) skipped: signed out"), 1u);

  // A user token alone is no sign-in for device detection.
  rig.sched.user_token->store("user-tok-1");
  // A ping with only a user token signs in, but without a device token no settings request is
  // made.
  ASSERT_TRUE(rig.sched.ping().ok());
  ASSERT_EQ(rig.sched.scheduler->current_state().auth, AuthState::SignedIn);
  EXPECT_EQ(rig.settings->sent(), 0u);

  rig.sched.device_token->store("device-tok-1");
  ASSERT_TRUE(rig.sched.ping().ok());
  // Storing the device token and pinging makes the sign-in edge that runs one start scan.
  EXPECT_EQ(rig.settings->sent(), 1u);
  EXPECT_EQ(rig.reports("Device scan (trigger: start): 0 devices"), 1u);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.sched.ping().ok());
  EXPECT_EQ(rig.settings->sent(), 1u) << "further pings publish but do not scan";
  EXPECT_EQ(rig.count("[INFO] Device scan (trigger: start) skipped: signed out"), 1u);
  // Only the skipped line and the one report: later pings publish state without a new scan.
  EXPECT_EQ(rig.module_lines().size(), 2u);
}

TEST(DeviceScanLoop, SignOutAndBackInScansAgain) {
  LoopRig rig;
  rig.start();
  ASSERT_EQ(rig.settings->sent(), 1u);
  // Each settle lets the loop see one state change; the SignedOut then SignedIn pair is an edge
  // that scans again.
  rig.sched.scheduler->reset_auth(AuthState::SignedOut);
  rig.sched.vt.settle();
  rig.sched.scheduler->update_auth(AuthState::SignedIn);
  rig.sched.vt.settle();
  EXPECT_EQ(rig.settings->sent(), 2u);
  EXPECT_EQ(rig.reports("Device scan (trigger: start): 0 devices"), 2u);
}

// A sign-out and a device event that wake the same wait: the event's burst is handled, and the
// sign-out still counts, so the sign-in after it is an edge that scans. The wait starts at a
// random branch each time; enough rounds make every order come up.
TEST(DeviceScanLoop, AStateChangeAndAnEventWakingOneWaitAreBothSeen) {
  // The loop's wait picks a random branch first, so 48 rounds make both orders of the sign-out and
  // the event come up.
  for (int round = 0; round < 48; ++round) {
    SCOPED_TRACE(round);
    LoopRig rig;
    rig.start();
    ASSERT_EQ(rig.settings->sent(), 1u);
    rig.sched.scheduler->reset_auth(AuthState::SignedOut);
    rig.events.send(DeviceEventKind::Arrival);
    rig.sched.vt.settle();
    rig.advance(8s);
    EXPECT_EQ(rig.count("[INFO] Device scan (trigger: plug-in) skipped: signed out"), 1u);

    rig.sched.scheduler->update_auth(AuthState::SignedIn);
    rig.sched.vt.settle();
    ASSERT_EQ(rig.reports("Device scan (trigger: start): 0 devices"), 2u) << "the sign-out was lost";
    EXPECT_EQ(rig.settings->sent(), 2u);
  }
}

// ---- The scan -----------------------------------------------------------------------------------

class DeviceScanUnreadable : public ::testing::TestWithParam<int> {};

// The parameter is how many snapshots in a row are unreadable: with 1 there are 2 snapshots, at 8
// s and 10 s; with 3 or 5 there are 3, at 8, 10 and 12 s, and the rest of the script is left
// unused.
TEST_P(DeviceScanUnreadable, RetriesTwoSecondsApartAtMostThreeSnapshots) {
  const int unreadable = GetParam();  // how many snapshots in a row still miss the EDID
  LoopRig rig;
  rig.source->then(DeviceSnapshot{});  // the start scan
  for (int i = 0; i < unreadable; ++i) rig.source->then(unreadable_monitor());
  rig.start();
  rig.send(DeviceEventKind::Arrival);
  const auto t0 = rig.now();
  rig.advance(8s + 10s);

  const auto taken = rig.source->taken();
  const std::size_t expected = std::min(unreadable + 1, 3);
  ASSERT_EQ(taken.size(), 1 + expected);
  // taken[0] is the start scan; the rest are spaced 2 s apart from the 8 s debounce.
  for (std::size_t i = 1; i < taken.size(); ++i) EXPECT_EQ(taken[i] - t0, 8s + 2s * static_cast<int>(i - 1)) << i;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(rig.count(fmt::format("[DEBUG] 1 monitor(s) not readable yet, retry in 2 s (attempt {} of 3)", attempt)),
              attempt <= unreadable ? 1u : 0u);
  }
  // The elapsed time is measured once, before the first snapshot.
  EXPECT_EQ(rig.reports("Device scan (trigger: plug-in, 8.0 s after last event): 0 devices"), 1u);
  // Only when all three snapshots stay unreadable does the report mark the identity as not
  // readable yet.
  EXPECT_EQ(rig.count("(identity not readable yet)"), unreadable >= 3 ? 1u : 0u);
  EXPECT_EQ(rig.settings->sent(), 2u);
}

INSTANTIATE_TEST_SUITE_P(DeviceScanLoop, DeviceScanUnreadable, ::testing::Values(0, 1, 2, 3, 5));

TEST(DeviceScanLoop, AThrowingSnapshotIsLoggedAndTheLoopGoesOn) {
  LoopRig rig;
  // The newline in the message shows up as an escaped "\n" in the log, so the error stays on one
  // line.
  rig.source->then([]() -> DeviceSnapshot { throw std::runtime_error("SetupDiGetClassDevsW failed\nsecond line"); });
  rig.source->then(one_dock());
  rig.start();
  EXPECT_EQ(rig.count("[ERROR] Device enumeration failed: SetupDiGetClassDevsW failed\\nsecond line"), 1u);
  // A failed enumeration gives no report for that scan.
  EXPECT_EQ(rig.reports("Device scan (trigger: start)"), 0u);

  rig.send(DeviceEventKind::Arrival);
  rig.advance(8s);
  EXPECT_EQ(rig.reports("Device scan (trigger: plug-in, 8.0 s after last event): 1 device"), 1u);
  EXPECT_FALSE(*rig.ended);
}

// Calls scan_if_enabled directly and looks inside the Scanned result rather than the log.
TEST(DeviceScanLoop, ScanOutcomesCarryTheirResult) {
  LoopRig rig;
  rig.source->then(one_dock());
  auto out = std::make_shared<std::optional<ScanOutcome>>();
  rig.sched.vt.spawn([](std::shared_ptr<ScanContext> ctx, rt::ShutdownToken s,
                        std::shared_ptr<std::optional<ScanOutcome>> o) -> asio::awaitable<void> {
    o->emplace(co_await scan_if_enabled(std::move(ctx), ScanTrigger::Start, std::nullopt, std::move(s)));
  }(rig.ctx, rig.shutdown, out));
  ASSERT_TRUE(out->has_value());
  ASSERT_TRUE((*out)->scanned());
  const auto& result = std::get<ScanOutcome::Scanned>((*out)->value).result;
  ASSERT_EQ(result.identified.size(), 1u);
  // rfind with position 0 checks that the key starts with "tb:".
  EXPECT_EQ(result.identified[0].key.rfind("tb:", 0), 0u);
}

// ---- Ending -------------------------------------------------------------------------------------

TEST(DeviceScanLoop, ShutdownDuringTheDebounceEndsQuietly) {
  LoopRig rig;
  rig.start();
  rig.send(DeviceEventKind::Arrival);
  // Shut down 3 s into an 8 s debounce.
  rig.advance(3s);
  const auto before = rig.module_lines().size();
  rig.shutdown.cancel();
  rig.sched.vt.settle();
  EXPECT_TRUE(*rig.ended);
  // After shutdown the loop must have dropped the last strong reference to the context.
  EXPECT_TRUE(rig.context.expired()) << "the loop let its context go";
  const auto lines = rig.module_lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), "INFO] Device scan loop shutting down during debounce");
  // A minute later no scan has run and no sleep is left pending on the clock.
  rig.advance(1min);
  EXPECT_EQ(rig.module_lines().size(), before + 1);
  EXPECT_EQ(rig.settings->sent(), 1u);
  EXPECT_EQ(rig.sched.vt.clock().pending_sleeps(), 0u);
}

TEST(DeviceScanLoop, ShutdownWhileWaiting) {
  LoopRig rig;
  rig.start();
  rig.shutdown.cancel();
  rig.sched.vt.settle();
  EXPECT_TRUE(*rig.ended);
  EXPECT_EQ(rig.module_lines().back(), "INFO] Device scan loop shutting down");
  // The loop no longer waits on the event channel after ending.
  EXPECT_EQ(rig.events.waiter_count(), 0u);
}

TEST(DeviceScanLoop, NeitherShutdownNorAnEventHasPriority) {
  // Both are ready when the loop first waits; over many starts each must win some of them.
  int shutdown_first = 0;
  int event_first = 0;
  for (int i = 0; i < 64; ++i) {
    LoopRig rig;
    // The start scan's report is the loop's last line before its first wait.
    rig.sched.logs.on_line([&rig](std::string_view line) {
      if (line.find("Device scan (trigger: start)") == std::string_view::npos) return;
      rig.events.send(DeviceEventKind::Arrival);
      rig.shutdown.cancel();
    });
    rig.start();
    // Cleared so that later lines of the same rig do not send or cancel again.
    rig.sched.logs.on_line(nullptr);
    ASSERT_TRUE(*rig.ended);
    // An event taken first starts a debounce and ends with the "during debounce" line; a shutdown
    // taken first gives the plain line.
    if (rig.count("Device scan loop shutting down during debounce") == 1)
      ++event_first;
    else if (rig.count("[INFO] Device scan loop shutting down") == 1)
      ++shutdown_first;
  }
  EXPECT_EQ(shutdown_first + event_first, 64);
  EXPECT_GT(shutdown_first, 0);
  EXPECT_GT(event_first, 0);
}

TEST(DeviceScanLoop, AClosedEventChannelEndsTheLoop) {
  LoopRig rig;
  rig.start();
  // Closing the channel ends the loop even when signed in and idle.
  rig.events.close();
  rig.sched.vt.settle();
  EXPECT_TRUE(*rig.ended);
  EXPECT_EQ(rig.module_lines().back(), "INFO] Device event channel closed, device scan loop stopped");
}

TEST(DeviceScanLoop, AClosedEventChannelDuringTheDebounceEndsTheLoop) {
  LoopRig rig;
  rig.start();
  rig.send(DeviceEventKind::Arrival);
  rig.events.close();
  rig.sched.vt.settle();
  EXPECT_TRUE(*rig.ended);
  EXPECT_EQ(rig.module_lines().back(), "INFO] Device event channel closed, device scan loop stopped");
  // The pending burst is dropped: only the start check was ever sent.
  EXPECT_EQ(rig.settings->sent(), 1u);
}

// The settings request is abandoned at shutdown, not waited out.
class DeviceScanShutdownInCheck : public ::testing::TestWithParam<bool> {};

TEST_P(DeviceScanShutdownInCheck, EndsWithoutWaitingForTheRequest) {
  // true holds the start scan's check; false holds the first burst's check after the 8 s debounce.
  const bool at_start = GetParam();
  LoopRig rig;
  if (at_start) {
    rig.settings->hold();
    rig.start();
  } else {
    rig.start();
    rig.settings->hold();
    rig.send(DeviceEventKind::Arrival);
    rig.advance(8s);
  }
  ASSERT_EQ(rig.settings->sent(), at_start ? 1u : 2u);
  rig.shutdown.cancel();
  rig.sched.vt.settle();
  EXPECT_TRUE(*rig.ended);
  EXPECT_EQ(rig.settings->cancelled(), 1);
  EXPECT_EQ(rig.module_lines().back(), "INFO] Device scan loop shutting down");
  // A check abandoned at shutdown takes no snapshot; the other case has only the start scan's one.
  EXPECT_EQ(rig.source->taken().size(), at_start ? 0u : 1u);
  EXPECT_TRUE(rig.context.expired());
}

INSTANTIATE_TEST_SUITE_P(DeviceScanLoop, DeviceScanShutdownInCheck, ::testing::Bool());

// ---- Start --------------------------------------------------------------------------------------

struct DetectionRig {
  // parts.spawn records each task's name and runs the task on virtual time; slot stays empty until
  // a test sets it.
  DetectionRig() {
    parts.slot = &slot;
    parts.settings_api = settings;
    parts.source = std::make_shared<FakeSource>(sched.vt.clock());
    parts.blocking = sched.vt.executor();
    parts.clock = &sched.vt.clock();
    parts.spawn = [this](asio::awaitable<void> task, std::string_view name) {
      spawned.emplace_back(name);
      sched.vt.spawn(std::move(task), std::string(name));
    };
  }
  // Cancels and settles so any loop spawned by the test ends before the rig's fakes go.
  ~DetectionRig() {
    shutdown.cancel();
    sched.vt.settle();
  }

  SchedulerRig sched;
  rt::SetOnce<std::shared_ptr<PingScheduler>> slot;
  std::shared_ptr<FakeSettingsApi> settings = std::make_shared<FakeSettingsApi>();
  DeviceDetectionParts parts;
  rt::ShutdownToken shutdown;
  std::vector<std::string> spawned;
};

// With an empty slot no watch is started and nothing is spawned.
TEST(DeviceScanLoop, DetectionWaitsForTheScheduler) {
  DetectionRig rig;
  int watches = 0;
  rig.parts.start_watch = [&](DeviceEventChannel) -> Result<DeviceWatch, std::string> {
    ++watches;
    return DeviceWatch{};
  };
  start_device_detection_with(rig.parts, rig.shutdown);
  EXPECT_TRUE(rig.sched.logs.contains(
      "[korvel_companion_lib::device_scan_loop][WARN] Scheduler not ready; device detection not started"));
  EXPECT_EQ(watches, 0);
  EXPECT_TRUE(rig.spawned.empty());
}

// A watch that fails to start means no loop, so not even the start check is sent.
TEST(DeviceScanLoop, DetectionWithoutAWatchRunsNoScan) {
  DetectionRig rig;
  rig.slot.set(rig.sched.scheduler);
  rig.parts.start_watch = [](DeviceEventChannel) -> Result<DeviceWatch, std::string> {
    return fail(std::string("CM_Register_Notification failed: CR 52"));
  };
  start_device_detection_with(rig.parts, rig.shutdown);
  EXPECT_TRUE(rig.sched.logs.contains("[korvel_companion_lib::device_scan_loop][ERROR] Device detection not started: "
                                      "CM_Register_Notification failed: CR 52"));
  EXPECT_TRUE(rig.spawned.empty());
  EXPECT_EQ(rig.settings->sent(), 0u);
}

TEST(DeviceScanLoop, DetectionStartsTheLoopOnTheWatchedChannel) {
  DetectionRig rig;
  rig.slot.set(rig.sched.scheduler);
  std::optional<DeviceEventChannel> sender;
  // start_watch gets the event channel the loop will read; keeping a copy lets the test send
  // events to the spawned loop.
  rig.parts.start_watch = [&](DeviceEventChannel s) -> Result<DeviceWatch, std::string> {
    sender = s;
    return DeviceWatch{};
  };
  start_device_detection_with(rig.parts, rig.shutdown);
  ASSERT_EQ(rig.spawned, std::vector<std::string>{"run_device_scan_loop"});
  EXPECT_EQ(rig.settings->sent(), 1u) << "the start scan";
  EXPECT_TRUE(rig.sched.logs.contains("Device scan (trigger: start): 0 devices"));
  ASSERT_TRUE(sender);
  sender->send(DeviceEventKind::Resume);
  rig.sched.vt.settle();
  rig.sched.vt.advance(8s);
  // The Resume sent through the watch's channel reaches the spawned loop and is scanned 8 s later.
  EXPECT_TRUE(rig.sched.logs.contains("Device scan (trigger: wake, 8.0 s after last event): 0 devices"));
  EXPECT_EQ(rig.settings->calls(), (std::vector<std::string>{"device-tok-1", "device-tok-1"}));
}

}  // namespace
}  // namespace korvel
