/*
 * Tests token acquisition: how a token-service reply is classified, how retry delays are jittered,
 * how the device id comes from the machine id, and how AcquisitionControl chooses between an
 * enrollment run, a legacy token exchange or nothing. The fixture builds each AcquisitionEnv from
 * fakes: a ScriptedTokenApi whose requests wait until a test answers them, fake secret backends
 * behind the token store, an InstallValueHolder for pending install values and a virtual clock.
 * Spawned runs are queued on virtual time and only advance when vt.settle() runs, so tests settle
 * after every step. AcquisitionControl keeps one slot for the run in flight: supersede raises the
 * previous run's signal, finish frees the slot only for the current signal, and publish_if_current
 * lets only the current run publish.
 */
#include "enrollment/acquisition.hpp"

#include "common/text.hpp"
#include "enrollment/enrollment_fakes.hpp"
#include "enrollment/machine_id.hpp"
#include "install_values/install_value_holder.hpp"
#include "support/log_capture.hpp"
#include "support/virtual_time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using korvel::testing::issued;
using korvel::testing::network_error;
using korvel::testing::refused;

// ---- classify_issuance and jitter_delay -------------------------------------------------------

TEST(AcquisitionClassify, Table) {
  struct Case {
    ClientResult<TokenReply> reply;
    IssuanceClass expected;
  };
  // The prefix that survives a long code: kLogValueBytes characters, then an ellipsis and the full
  // byte count.
  const std::string kept(kLogValueBytes, 'E');
  // 429 is RateLimited whatever its code; other 3xx and 4xx refusals are Permanent with status and
  // code, "none" when absent, and control characters escaped; 5xx is Transient and drops the code;
  // network and parse errors are Transient with their message.
  const Case cases[] = {
      {issued("tok"), {IssuanceClass::Issued{"tok"}}},
      {refused(429), {IssuanceClass::RateLimited{}}},
      {refused(429, "slow_down"), {IssuanceClass::RateLimited{}}},
      {refused(410, "device_revoked"), {IssuanceClass::Permanent{"status 410, code device_revoked"}}},
      {refused(404), {IssuanceClass::Permanent{"status 404, code none"}}},
      {refused(301, "moved"), {IssuanceClass::Permanent{"status 301, code moved"}}},
      {refused(499, "x\r\ny"), {IssuanceClass::Permanent{"status 499, code x\\r\\ny"}}},
      {refused(400, std::string(5'000'000, 'E')),
       {IssuanceClass::Permanent{"status 400, code " + kept + "\u2026(5000000 bytes)"}}},
      {refused(500), {IssuanceClass::Transient{"status 500"}}},
      {refused(503, "busy"), {IssuanceClass::Transient{"status 503"}}},
      {network_error("connection refused"), {IssuanceClass::Transient{"Network error: connection refused"}}},
      {fail(ClientError::parse("bad json")), {IssuanceClass::Transient{"Parse error: bad json"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_issuance(c.reply), c.expected);
}

TEST(AcquisitionJitter, ShortDelaysAreKeptExactly) {
  // Delays under 5s come back unchanged and the draw is never called, as the throwing draw shows.
  for (rt::Duration d : {rt::Duration(0s), rt::Duration(4s), rt::Duration(4500ms), rt::Duration(4999ms)}) {
    EXPECT_EQ(jitter_delay(d), d);
    EXPECT_EQ(jitter_delay(d, [](std::int64_t) -> std::int64_t { throw std::logic_error("no draw"); }), d);
  }
}

TEST(AcquisitionJitter, RangeEndsAreWholeSeconds) {
  struct Case {
    rt::Duration delay;
    std::int64_t span;  // 2d
    rt::Duration low;
    rt::Duration high;
  };
  // The delay is cut to whole seconds first, so 5900ms behaves as 5s; the draw gets the span and
  // its result, in seconds, is added to the low end. For 600s the span is 240 and the range 480s
  // to 720s, four fifths to six fifths of the delay.
  const Case cases[] = {
      {5s, 2, 4s, 6s},
      {5900ms, 2, 4s, 6s},
      {600s, 240, 480s, 720s},
      {600700ms, 240, 480s, 720s},
      {3'600s, 1'440, 2'880s, 4'320s},
      {28'800s, 11'520, 23'040s, 34'560s},
  };
  for (const auto& c : cases) {
    // Staying at -1 would mean the draw was never called.
    std::int64_t offered = -1;
    EXPECT_EQ(jitter_delay(c.delay, [&](std::int64_t span) {
                offered = span;
                return std::int64_t{0};
              }), c.low);
    EXPECT_EQ(offered, c.span);
    // A draw equal to the span gives the high end, so the span is inclusive.
    EXPECT_EQ(jitter_delay(c.delay, [](std::int64_t span) { return span; }), c.high);
  }
}

TEST(AcquisitionJitter, RandomDrawsStayInRangeAndReachBothEnds) {
  std::set<rt::Duration> seen;
  // 3000 default draws for 5s must hit each of 4s, 5s and 6s and nothing else.
  for (int i = 0; i < 3'000; ++i) seen.insert(jitter_delay(5s));
  EXPECT_EQ(seen, (std::set<rt::Duration>{4s, 5s, 6s}));
  for (int i = 0; i < 3'000; ++i) {
    const auto d = jitter_delay(600700ms);
    ASSERT_GE(d, 480s);
    ASSERT_LE(d, 720s);
    // A duration equals its cast to whole seconds only when it has no sub-second part, even though
    // 600700ms was passed in.
    ASSERT_EQ(d, std::chrono::duration_cast<std::chrono::seconds>(d));
  }
}

TEST(AcquisitionMachineId, DeviceIdIsTheTrimmedGuidWithItsPrefix) {
  // Leading and trailing whitespace, tab and newline included, is cut before the did_ prefix is
  // added.
  EXPECT_EQ(device_id_for(trim_machine_guid("  1b4e28ba-2fa1-11d2-883f-0016d3cca427 \t\n")),
            "did_1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  // Unicode spaces such as U+3000 and U+00A0 are trimmed too.
  EXPECT_EQ(trim_machine_guid("\u3000abc\u00a0"), "abc");
}

TEST(AcquisitionMachineId, ThisMachineHasOne) {
  auto guid = read_machine_guid();
  // Some machines have no readable machine id; the test is skipped there rather than failed.
  if (!guid) GTEST_SKIP() << "no machine id here: " << guid.error();
  EXPECT_FALSE(guid->empty());
  // The value read is already trimmed.
  EXPECT_EQ(*guid, trim_machine_guid(*guid));
}

// ---- The decision -----------------------------------------------------------------------------

class AcquisitionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Signals a case took to pose as a run in flight are cancelled first.
    for (auto& signal : extra_signals) signal.cancel();
    vt.settle();
    // Ends the runs that were started: their signals are raised, then every request is answered.
    if (control->run_in_flight()) control->supersede().cancel();
    vt.settle();
    while (api->answer(network_error("test over"))) vt.settle();
    // Each answered request lets its run go on to its end; this settle runs those endings.
    vt.settle();
    // Failures from spawned tasks are gathered by start_later; any entry here means a run failed.
    EXPECT_THAT(failures, IsEmpty());
  }

  AcquisitionEnv env() {
    AcquisitionEnv e;
    // An unset guid makes the lookup fail with a platform error text, which the unreadable machine
    // id case expects in its log line.
    e.machine_guid = [this]() -> Result<std::string, std::string> {
      if (!guid) return fail(std::string("Access is denied. (os error 5)"));
      return *guid;
    };
    e.token_api = [this]() -> std::shared_ptr<TokenApi> { return api; };
    e.store = tokens.store();
    e.holder = holder;
    // Null while scheduler_ready is false; start then logs that the scheduler is not ready and
    // acquires nothing.
    e.scheduler = [this]() -> std::shared_ptr<RunScheduler> { return scheduler_ready ? scheduler : nullptr; };
    // Records the run's name and queues it on virtual time, so it only begins at the next settle.
    e.spawn = [this](asio::awaitable<void> task, std::string_view name) {
      spawned.emplace_back(name);
      testing::start_later(vt, failures, std::move(task));
    };
    // Identity jitter keeps retry delays exact on the virtual clock.
    e.jitter = [](rt::Duration d) { return d; };
    e.clock = &vt.clock();
    return e;
  }

  // Settling after the decision lets a spawned run send its first request before the test checks.
  void start() {
    control->start(env());
    vt.settle();
  }

  testing::VirtualTime vt;
  testing::LogCapture logs;
  testing::TestTokens tokens;
  std::shared_ptr<testing::ScriptedTokenApi> api = std::make_shared<testing::ScriptedTokenApi>();
  std::shared_ptr<testing::RecordingScheduler> scheduler = std::make_shared<testing::RecordingScheduler>();
  std::shared_ptr<AcquisitionControl> control = std::make_shared<AcquisitionControl>();
  std::shared_ptr<InstallValueHolder> holder = std::make_shared<InstallValueHolder>();
  // Default machine id, giving the device id did_guid-1.
  std::optional<std::string> guid = "guid-1";
  bool scheduler_ready = true;
  std::vector<std::string> spawned;
  std::vector<std::string> failures;
  std::vector<CancelSignal> extra_signals;
};

// Per token: absent, stored, or present but failing to read with a platform error.
enum class Token { None, Stored, Unreadable };

TEST_F(AcquisitionTest, DecisionTable) {
  struct Case {
    const char* name;
    bool scheduler_ready;
    bool guid;
    bool pending;
    bool in_flight;
    Token user;
    Token device;
    std::optional<std::string> started;
    const char* line;
    // True only where the decision stops before taking the install values: scheduler not ready or
    // machine id unreadable.
    bool values_left;
  };
  // With install values pending, run_enrollment starts even over a run in flight; without them, a
  // run in flight blocks the legacy exchange, and a stored or unreadable device token keeps it
  // from starting too.
  const Case cases[] = {
      {"slot unset", false, true, true, false, Token::Stored, Token::None, std::nullopt,
       "[WARN] Scheduler not ready; acquisition skipped", true},
      {"machine id unreadable", true, false, true, false, Token::Stored, Token::None, std::nullopt,
       "[ERROR] Machine id lookup failed: Access is denied. (os error 5)", true},
      {"pending values", true, true, true, false, Token::Stored, Token::Stored, "run_enrollment", "Enrolling as did_guid-1",
       false},
      {"pending values, run in flight", true, true, true, true, Token::None, Token::None, "run_enrollment",
       "Superseding the acquisition run in progress", false},
      {"run in flight", true, true, false, true, Token::Stored, Token::None, std::nullopt,
       "An acquisition run is already in flight; skipping the legacy exchange", false},
      {"user token only", true, true, false, false, Token::Stored, Token::None, "run_legacy_exchange",
       "Exchanging legacy token (***-42) for a device token", false},
      {"user token unreadable", true, true, false, false, Token::Unreadable, Token::None, "run_legacy_exchange",
       "Legacy token unreadable", false},
      {"device token stored", true, true, false, false, Token::Stored, Token::Stored, std::nullopt,
       "Device token already present; skipping the legacy exchange", false},
      {"device token unreadable", true, true, false, false, Token::Stored, Token::Unreadable, std::nullopt,
       "[WARN] Device token unreadable (Keychain error: Failed to get token: ", false},
      {"no user token", true, true, false, false, Token::None, Token::Stored, std::nullopt,
       "No install values and no legacy token; nothing to acquire", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh tokens, control, logs and spawned list; the holder is shared across
    // cases.
    tokens = testing::TestTokens{};
    control = std::make_shared<AcquisitionControl>();
    logs.clear();
    spawned.clear();
    scheduler_ready = c.scheduler_ready;
    guid = c.guid ? std::optional<std::string>("guid-1") : std::nullopt;
    if (c.pending) holder->replace({"key-12345", "user@example.com"});
    // A signal taken from the fresh control marks a run as in flight without spawning anything;
    // TearDown cancels it.
    if (c.in_flight) extra_signals.push_back(control->supersede());
    const auto setup = [](testing::FakeSecretBackend& backend, Token token, const char* value) {
      if (token == Token::Stored) backend.store(value);
      // An unreadable token fails on get with a platform error, which the device token case's WARN
      // line quotes.
      if (token == Token::Unreadable) backend.fail_get(SecretError::platform("Windows error code 5"));
    };
    setup(*tokens.user_backend, c.user, "user-token-42");
    setup(*tokens.device_backend, c.device, "device-token-7");

    start();
    EXPECT_TRUE(logs.contains(c.line));
    if (c.started) {
      EXPECT_THAT(spawned, ElementsAre(*c.started));
      EXPECT_TRUE(control->run_in_flight());
    } else {
      EXPECT_THAT(spawned, IsEmpty());
      EXPECT_EQ(control->run_in_flight(), c.in_flight);
    }
    // Whether values remain shows whether the decision took them.
    const auto left = holder->take();
    EXPECT_EQ(left.has_value(), c.values_left);
    // Only the no user token case meets all of these; it stores a device token yet expects it
    // unread, so a missing user token ends the decision before the device token is consulted.
    if (c.user == Token::None && !c.pending && !c.in_flight && c.scheduler_ready && c.guid) {
      EXPECT_EQ(tokens.device_backend->gets(), 0) << "the device token is not read";
    }

    // End this case's run before the next one.
    if (control->run_in_flight()) control->supersede().cancel();
    vt.settle();
    while (api->answer(network_error("next case"))) vt.settle();
  }
}

TEST_F(AcquisitionTest, EnrollmentUsesTheTakenValuesAndTheDeviceId) {
  holder->replace({"key-12345", "user@example.com"});
  start();
  ASSERT_EQ(api->enrolls.size(), 1u);
  // The values taken from the holder plus the did_ form of the machine id.
  EXPECT_EQ(api->enrolls[0], (EnrollRequest{"key-12345", "user@example.com", "did_guid-1"}));
  // The scheduler is told the state is Enrolling once the enrollment starts.
  EXPECT_THAT(scheduler->updates, ElementsAre(AuthState::Enrolling));
  api->answer(issued("device-token-abc"));
  vt.settle();
  EXPECT_EQ(tokens.device_backend->stored(), "device-token-abc");
  // Storing the token ends the run and frees the slot.
  EXPECT_FALSE(control->run_in_flight());
}

TEST_F(AcquisitionTest, InstallCommandSupersedesAWaitingExchange) {
  tokens.user_backend->store("user-token-42");
  start();
  ASSERT_EQ(api->exchanges.size(), 1u);
  // A 503 is Transient, so the exchange sleeps before retrying; that is the one pending sleep.
  api->answer(refused(503));
  vt.settle();
  ASSERT_EQ(vt.clock().pending_sleeps(), 1u);

  // The install command supersedes the sleeping exchange: its signal is raised and the exchange
  // ends as Cancelled.
  control->handle_install_command(env(), {"key-12345", "user@example.com"});
  vt.settle();
  EXPECT_TRUE(logs.contains("Superseding the acquisition run in progress"));
  EXPECT_TRUE(logs.contains("Legacy token exchange finished: Cancelled"));
  EXPECT_THAT(spawned, ElementsAre("run_legacy_exchange", "run_enrollment"));
  // The cancelled exchange's retry sleep no longer waits on the virtual clock.
  EXPECT_EQ(vt.clock().pending_sleeps(), 0u);
  ASSERT_EQ(api->enrolls.size(), 1u);
  EXPECT_TRUE(control->run_in_flight()) << "the cancelled exchange must leave the enrollment's slot";

  api->answer(issued("device-token-abc"));
  vt.settle();
  EXPECT_FALSE(control->run_in_flight());
}

TEST_F(AcquisitionTest, SecondInstallCommandReplacesALiveEnrollment) {
  holder->replace({"key-old", "old@example.com"});
  start();
  control->handle_install_command(env(), {"key-new", "new@example.com"});
  vt.settle();
  ASSERT_EQ(api->enrolls.size(), 2u);
  EXPECT_EQ(api->enrolls[1].enrollmentKey, "key-new");
  api->answer(issued("device-token-old"));  // the old run's answer comes first
  vt.settle();
  // The old run's signal was raised, so its token is dropped rather than stored.
  EXPECT_TRUE(logs.contains("Enrollment superseded before the device token was stored"));
  EXPECT_EQ(tokens.device_backend->stored(), std::nullopt);
  api->answer(issued("device-token-new"));
  vt.settle();
  EXPECT_EQ(tokens.device_backend->stored(), "device-token-new");
}

TEST_F(AcquisitionTest, InstallCommandsBeforeStartupWaitForTheStartupCall) {
  scheduler_ready = false;
  control->handle_install_command(env(), {"key-first", "first@example.com"});
  // Both commands arrive before the scheduler is ready; only the later values are used.
  control->handle_install_command(env(), {"key-second", "second@example.com"});
  vt.settle();
  EXPECT_TRUE(logs.contains("[INFO] Install command received before startup completed; enrolling afterwards"));
  EXPECT_THAT(spawned, IsEmpty());

  scheduler_ready = true;
  start();  // the start-up task's call
  ASSERT_EQ(api->enrolls.size(), 1u);
  // The second command's values replaced the first's.
  EXPECT_EQ(api->enrolls[0].enrollmentKey, "key-second");
  // A later start finds the enrollment in flight and skips instead of enrolling again.
  start();
  EXPECT_EQ(api->enrolls.size(), 1u);
  EXPECT_TRUE(logs.contains("An acquisition run is already in flight; skipping the legacy exchange"));
}

TEST_F(AcquisitionTest, SignInDuringALiveRunLeavesItAlone) {
  tokens.user_backend->store("user-token-42");
  start();
  // A sign-in calls start again while the exchange still waits for its reply.
  start();
  EXPECT_THAT(spawned, ElementsAre("run_legacy_exchange"));
  EXPECT_FALSE(logs.contains("Superseding"));
  EXPECT_EQ(api->waiting(), 1u);
}

TEST_F(AcquisitionTest, FinishedRunFreesTheSlotForTheNextStart) {
  tokens.user_backend->store("user-token-42");
  start();
  // 410 user_inactive is Permanent: the run resets the scheduler to SignedOut and ends.
  api->answer(refused(410, "user_inactive"));
  vt.settle();
  EXPECT_FALSE(control->run_in_flight());
  EXPECT_THAT(scheduler->resets, ElementsAre(AuthState::SignedOut));
  start();
  // The next start finds no legacy token, so the refused exchange left no user token stored.
  EXPECT_TRUE(logs.contains("No install values and no legacy token; nothing to acquire"));
}

TEST(AcquisitionSlot, SupersedeRaisesTheOldSignalAndFinishRespectsIt) {
  testing::LogCapture logs;
  AcquisitionControl control;
  // The first supersede has nothing to replace, so nothing is logged.
  auto a = control.supersede();
  EXPECT_FALSE(logs.contains("Superseding"));
  auto b = control.supersede();
  EXPECT_TRUE(logs.contains("[INFO] Superseding the acquisition run in progress"));
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  // Finishing with the stale signal leaves the slot held by b.
  control.finish(a);
  EXPECT_TRUE(control.run_in_flight());
  control.finish(b);
  EXPECT_FALSE(control.run_in_flight());
}

TEST(AcquisitionSlot, OnlyTheCurrentRunPublishes) {
  AcquisitionControl control;
  auto a = control.supersede();
  std::vector<std::string> published;
  EXPECT_TRUE(control.publish_if_current(a, [&] { published.push_back("a"); }));
  auto b = control.supersede();
  // b superseded a, so a's publication is refused and its callback never runs.
  EXPECT_FALSE(control.publish_if_current(a, [&] { published.push_back("a again"); }));
  EXPECT_TRUE(control.publish_if_current(b, [&] { published.push_back("b"); }));
  control.finish(b);
  // A run that ended normally was never superseded: its signal still lets it publish.
  EXPECT_TRUE(control.publish_if_current(b, [&] { published.push_back("b after finish"); }));
  EXPECT_THAT(published, ElementsAre("a", "b", "b after finish"));
}

// The check and the publication are one step against supersede: a supersede that comes while a
// publication runs waits for it, and every publication after it is refused.
TEST(AcquisitionSlot, SupersedeWaitsForAPublicationInProgress) {
  AcquisitionControl control;
  auto a = control.supersede();
  // inside reports that the publication has begun; let_go holds it open until the test releases
  // it.
  std::promise<void> inside;
  std::promise<void> let_go;
  std::atomic<bool> superseded{false};
  std::atomic<bool> superseded_inside{false};
  std::thread publisher([&] {
    control.publish_if_current(a, [&] {
      inside.set_value();
      let_go.get_future().wait();
      // Read at the end of the publication: true would mean supersede returned while the
      // publication was still running.
      superseded_inside = superseded.load();
    });
  });
  // The supersede thread starts only once the publication is underway.
  inside.get_future().wait();
  std::thread main_thread([&] {
    (void)control.supersede();
    superseded = true;
  });
  let_go.set_value();
  main_thread.join();
  publisher.join();
  EXPECT_FALSE(superseded_inside.load()) << "supersede ran during the publication";
  EXPECT_TRUE(superseded.load());
  // After the supersede, a's publication is refused and its callback must not run.
  EXPECT_FALSE(control.publish_if_current(a, [] { ADD_FAILURE() << "superseded run published"; }));
}

}  // namespace
}  // namespace korvel
