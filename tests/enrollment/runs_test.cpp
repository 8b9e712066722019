/*
 * Drives the enrollment and legacy-token exchange runs on virtual time against the scripted token
 * API, the recording scheduler and in-memory credential stores, and checks their logs, waits,
 * stored tokens and published auth states. Each test starts a run through the fixture, answers the
 * API's waiting calls one at a time, then settles or advances the clock so the run reacts before
 * the next check. The fixture pins each jittered wait to the low or high end of its range, so wait
 * lengths are exact. Every run claims the shared acquisition control's slot, and the tests show
 * that superseding ends the run that held it. TearDown winds every run down so none outlives its
 * test.
 */
#include "enrollment/runs.hpp"

#include "common/text.hpp"
#include "enrollment/enrollment_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/virtual_time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using korvel::testing::issued;
using korvel::testing::network_error;
using korvel::testing::refused;

// Which end of a jitter range the fixture's draw picks.
enum class End { Low, High };

class RunFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    // Ends every run still live, so no coroutine outlives the test.
    for (auto& signal : signals_) signal.cancel();
    // Cancelled runs still suspended on an API call stay parked on its channel, so every waiting
    // call is answered with a network error and settled until none waits, letting each run resume
    // and end.
    vt.settle();
    while (api->answer(network_error("test over"))) vt.settle();
    vt.settle();
    // Any exception that escaped a spawned run fails the test here.
    EXPECT_THAT(vt.failures(), IsEmpty());
  }

  // The jitter of the program with the draw chosen by the test: each wait takes the next end of
  // its range from `ends` (the upper end once they run out). `spans` records the 2d offered.
  AcquisitionContext context() {
    // Every request is expected to carry the device id "did_guid-1", as the request checks below
    // show.
    return AcquisitionContext{"did_guid-1", api, tokens.user, tokens.device,
                              [this](rt::Duration nominal) {
                                // The span offered is twice the deviation and the draw is added to
                                // the range's low end: for a nominal 600 s the span is 240, so a
                                // draw of 0 gives 480 s and a draw of 240 gives 720 s.
                                return jitter_delay(nominal, [this](std::int64_t span) {
                                  spans.push_back(span);
                                  End end = End::High;
                                  if (!ends.empty()) {
                                    end = ends.front();
                                    ends.pop_front();
                                  }
                                  // Returning 0 or the whole span pins the wait to one end of its
                                  // range.
                                  return end == End::High ? span : 0;
                                });
                              },
                              &vt.clock()};
  }

  CancelSignal start_enrollment(InstallValues values = {"key-12345", "user@example.com"}) {
    // supersede hands back a fresh signal for the new run and, as the tests below show, ends
    // whatever run held the slot before; each signal is kept so TearDown can cancel runs the test
    // left live.
    auto signal = control->supersede();
    signals_.push_back(signal);
    vt.spawn(run_enrollment(context(), std::move(values), signal, scheduler, control), "run_enrollment");
    return signal;
  }

  CancelSignal start_exchange() {
    auto signal = control->supersede();
    signals_.push_back(signal);
    vt.spawn(run_legacy_exchange(context(), signal, scheduler, control), "run_legacy_exchange");
    return signal;
  }

  // The length of the single pending wait.
  rt::Duration pending_wait() {
    EXPECT_EQ(vt.clock().pending_sleeps(), 1u);
    // A missing wait yields -1 s, so it fails the caller's comparison instead of matching any
    // length.
    return vt.clock().longest_pending_sleep().value_or(rt::Duration(-1));
  }

  // Lets a wait of `d` run out except for its last second, checks that nothing was sent meanwhile,
  // then lets it end.
  void expect_wait_of(rt::Duration d) {
    ASSERT_EQ(pending_wait(), d);
    const auto calls = api->calls();
    // Stopping one second short proves the run sends nothing early; the last second must then
    // trigger the next call, which the tests count afterwards.
    vt.advance(d - 1s);
    EXPECT_EQ(api->calls(), calls);
    vt.advance(1s);
  }

  testing::VirtualTime vt;
  testing::LogCapture logs;
  testing::TestTokens tokens;
  std::shared_ptr<testing::ScriptedTokenApi> api = std::make_shared<testing::ScriptedTokenApi>();
  std::shared_ptr<testing::RecordingScheduler> scheduler = std::make_shared<testing::RecordingScheduler>();
  std::shared_ptr<AcquisitionControl> control = std::make_shared<AcquisitionControl>();
  // Draws queued by the test for the coming waits, taken front first.
  std::deque<End> ends;
  // One span is recorded per wait started, so a test can tell how many waits have begun;
  // ExchangeRunTest uses its parity.
  std::vector<std::int64_t> spans;

 private:
  std::vector<CancelSignal> signals_;
};

// ---- Enrollment ---------------------------------------------------------------------------------

using EnrollmentRunTest = RunFixture;

// A 503 and a network error alike are transient: with the draws Low, High, Low the waits step
// through 10, 60 and 480 minutes, and the fourth transient failure ends the run with GaveUp.
TEST_F(EnrollmentRunTest, TransientFailuresWaitOnTheTableThenGiveUp) {
  ends = {End::Low, End::High, End::Low};
  start_enrollment();
  ASSERT_EQ(api->enrolls.size(), 1u);
  EXPECT_EQ(api->enrolls[0], (EnrollRequest{"key-12345", "user@example.com", "did_guid-1"}));
  EXPECT_TRUE(logs.contains("[korvel_companion_lib::enrollment][INFO] Enrolling as did_guid-1"));

  api->answer(refused(503, "busy"));
  vt.settle();
  EXPECT_TRUE(logs.contains("[WARN] Enrollment failed (status 503)"));
  EXPECT_TRUE(logs.contains("Retrying enrollment in 10 minutes"));
  expect_wait_of(480s);  // 600 s less a fifth

  api->answer(refused(503));
  vt.settle();
  EXPECT_TRUE(logs.contains("Retrying enrollment in 60 minutes"));
  expect_wait_of(4'320s);  // 3,600 s and a fifth

  api->answer(network_error("connection refused"));
  vt.settle();
  EXPECT_TRUE(logs.contains("Enrollment failed (Network error: connection refused)"));
  EXPECT_TRUE(logs.contains("Retrying enrollment in 480 minutes"));
  expect_wait_of(23'040s);  // 28,800 s less a fifth
  // Each span is two fifths of its nominal wait: 240 of 600, 1,440 of 3,600, 11,520 of 28,800.
  EXPECT_THAT(spans, ElementsAre(240, 1'440, 11'520));

  api->answer(refused(503));
  vt.settle();
  EXPECT_EQ(api->enrolls.size(), 4u);
  EXPECT_TRUE(logs.contains("[ERROR] Enrollment retries exhausted; waiting for a new install command"));
  EXPECT_TRUE(logs.contains("Enrollment run finished: GaveUp"));
  EXPECT_EQ(vt.clock().pending_sleeps(), 0u);
  // The run announces Enrolling at its start and WaitingForInitialization when it gives up; no
  // ping follows because no token was issued.
  EXPECT_THAT(scheduler->updates, ElementsAre(AuthState::Enrolling, AuthState::WaitingForInitialization));
  EXPECT_EQ(scheduler->pings, 0);
  EXPECT_FALSE(control->run_in_flight());
}

// Rate limiting has its own allowance of three retries at a flat 10 minutes; with no draws queued
// every wait takes the High end, 720 s.
TEST_F(EnrollmentRunTest, RateLimitingIsRetriedThreeTimesThenGivesUp) {
  start_enrollment();
  for (int i = 0; i < 3; ++i) {
    api->answer(refused(429, "slow_down"));
    vt.settle();
    expect_wait_of(720s);
  }
  api->answer(refused(429));
  vt.settle();
  EXPECT_EQ(api->enrolls.size(), 4u);
  EXPECT_TRUE(logs.contains("[WARN] Enrollment rate limited"));
  EXPECT_TRUE(logs.contains("Enrollment run finished: GaveUp"));
  EXPECT_THAT(scheduler->updates, ElementsAre(AuthState::Enrolling, AuthState::WaitingForInitialization));
}

// Alternating 429 and 503 with every draw Low: the rate limits each wait 480 s while the transient
// waits still climb 480, 2,880 and 23,040 s, so neither kind uses up or resets the other's
// allowance, and the seventh attempt succeeds.
TEST_F(EnrollmentRunTest, BothAllowancesAreCountedApartAndNeverReset) {
  ends = {End::Low, End::Low, End::Low, End::Low, End::Low, End::Low};
  start_enrollment();
  const rt::Duration waits[] = {480s, 480s, 480s, 2'880s, 480s, 23'040s};
  for (int i = 0; i < 6; ++i) {
    api->answer(i % 2 == 0 ? refused(429) : refused(503));
    vt.settle();
    expect_wait_of(waits[i]);
  }
  api->answer(issued("device-token-abc"));
  vt.settle();
  EXPECT_EQ(api->enrolls.size(), 7u);
  // The log shows only the token's last three characters.
  EXPECT_TRUE(logs.contains("Enrolled; device token stored (***abc)"));
  EXPECT_TRUE(logs.contains("Enrollment run finished: Enrolled"));
  EXPECT_EQ(tokens.device_backend->stored(), "device-token-abc");
  EXPECT_EQ(scheduler->pings, 1);
  // The ping's success publishes SignedIn; the run itself only announced the enrollment.
  EXPECT_THAT(scheduler->updates, ElementsAre(AuthState::Enrolling));
  EXPECT_FALSE(control->run_in_flight());
}

// A 400 is final, with no wait after it; the published end state is SignedIn when either token
// entry holds a token and WaitingForInitialization otherwise.
TEST_F(EnrollmentRunTest, PermanentRefusalPublishesTheStateTheStoredTokensAllow) {
  struct Case {
    const char* name;
    bool user_token;
    bool device_token;
    AuthState expected;
  };
  const Case cases[] = {
      {"no token", false, false, AuthState::WaitingForInitialization},
      {"user token", true, false, AuthState::SignedIn},
      {"device token", false, true, AuthState::SignedIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh stores for each case, since each stores different tokens; the previous case's run
    // already ended on its refusal.
    tokens = testing::TestTokens{};
    scheduler->updates.clear();
    logs.clear();
    if (c.user_token) tokens.user_backend->store("user-token-1");
    if (c.device_token) tokens.device_backend->store("device-token-1");
    start_enrollment();
    api->answer(refused(400, "bad_key"));
    vt.settle();
    EXPECT_TRUE(logs.contains("[ERROR] Enrollment rejected (status 400, code bad_key); not retrying this session"));
    EXPECT_TRUE(logs.contains("Enrollment run finished: Rejected"));
    EXPECT_EQ(vt.clock().pending_sleeps(), 0u);
    EXPECT_THAT(scheduler->updates, ElementsAre(AuthState::Enrolling, c.expected));
  }
}

// Superseding while the request is out means the later reply is dropped before any write, so the
// backend sees no set at all and no ping follows.
TEST_F(EnrollmentRunTest, TokenIssuedAfterCancellationIsNotStored) {
  start_enrollment();
  ASSERT_EQ(api->waiting(), 1u);
  control->supersede();  // a newer run takes the slot while the request is out
  vt.settle();
  api->answer(issued("device-token-late"));
  vt.settle();
  EXPECT_TRUE(logs.contains("Enrollment superseded before the device token was stored"));
  EXPECT_TRUE(logs.contains("Enrollment run finished: Cancelled"));
  EXPECT_EQ(tokens.device_backend->stored(), std::nullopt);
  EXPECT_EQ(tokens.device_backend->sets(), 0);
  EXPECT_EQ(scheduler->pings, 0);
  EXPECT_THAT(scheduler->updates, ElementsAre(AuthState::Enrolling));
  EXPECT_TRUE(control->run_in_flight()) << "the superseded run must leave the newer run's slot alone";
}

// With every draw High the third transient wait is 28,800 s plus a fifth, 34,560 s; superseding
// during it must clear the sleep at once with no further call.
TEST_F(EnrollmentRunTest, CancellationEndsALongWaitAtOnce) {
  ends = {End::High, End::High, End::High};
  start_enrollment();
  for (auto wait : {720s, 4'320s}) {
    api->answer(refused(503));
    vt.settle();
    expect_wait_of(wait);
  }
  api->answer(refused(503));
  vt.settle();
  ASSERT_EQ(pending_wait(), 34'560s);
  control->supersede();
  vt.settle();
  EXPECT_EQ(vt.clock().pending_sleeps(), 0u);
  EXPECT_TRUE(logs.contains("Enrollment run finished: Cancelled"));
  EXPECT_THAT(scheduler->updates, ElementsAre(AuthState::Enrolling));
  EXPECT_EQ(api->enrolls.size(), 3u);
  EXPECT_TRUE(control->run_in_flight());
}

TEST_F(EnrollmentRunTest, SupersededRunPublishesNothing) {
  // The old run is refused for good after a newer one has started: the newer run's Enrolling stands.
  start_enrollment();
  start_enrollment({"key-new", "new@example.com"});
  ASSERT_EQ(api->waiting(), 2u);
  // The oldest waiting call belongs to the first run, so this refusal reaches it; it logs Rejected
  // but neither publishes nor frees the slot the newer run holds.
  api->answer(refused(403, "key_revoked"));
  vt.settle();
  EXPECT_TRUE(logs.contains("Enrollment run finished: Rejected"));
  EXPECT_THAT(scheduler->updates, ElementsAre(AuthState::Enrolling, AuthState::Enrolling));
  EXPECT_TRUE(control->run_in_flight());

  // The newer run's own refusal, with no token stored, publishes WaitingForInitialization and
  // frees the slot.
  api->answer(refused(403));
  vt.settle();
  EXPECT_THAT(scheduler->updates,
              ElementsAre(AuthState::Enrolling, AuthState::Enrolling, AuthState::WaitingForInitialization));
  EXPECT_FALSE(control->run_in_flight());
}

TEST_F(EnrollmentRunTest, RunSupersededWhileChoosingItsEndStatePublishesNothing) {
  // The end state is read from the credential store, which may be slow; a newer run that starts
  // during that read and shows Enrolling must not be overwritten by the old run's choice.
  start_enrollment();
  // The hook runs inside the old run's read of the device token while it chooses its end state, so
  // the newer run supersedes it between that read and the publish.
  tokens.device->after_get_raw = [this] {
    start_enrollment({"key-new", "new@example.com"});
    scheduler->update_auth(AuthState::Enrolling);  // as the newer run does once supersede returned
  };
  api->answer(refused(403, "key_revoked"));
  vt.settle();
  EXPECT_TRUE(logs.contains("Enrollment run finished: Rejected"));
  // The hook clears itself when it runs, so an empty hook proves the read took place.
  EXPECT_FALSE(tokens.device->after_get_raw) << "the end state was chosen";
  ASSERT_FALSE(scheduler->updates.empty());
  EXPECT_EQ(scheduler->updates.back(), AuthState::Enrolling);
  EXPECT_THAT(scheduler->updates, Not(Contains(AuthState::WaitingForInitialization)));
  EXPECT_TRUE(control->run_in_flight()) << "the newer run holds the slot";
}

// A write the backend refuses must be caught by reading the token back: either nothing is stored
// or an older token remains, and both lead to a transient retry of 10 minutes, 480 s on a Low
// draw, without an "Enrollment failed" line.
TEST_F(EnrollmentRunTest, DeviceTokenThatDoesNotPersistCountsAsTransientFailure) {
  struct Case {
    const char* name;
    const char* stored_before;  // what the credential store holds when the write fails
    const char* line;
  };
  const Case cases[] = {
      {"read-back fails", nullptr, "[WARN] Device token did not persist (No token available: No token in keychain)"},
      {"read-back differs", "device-token-old", "[WARN] Stored device token differs from the issued one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tokens = testing::TestTokens{};
    logs.clear();
    if (c.stored_before) tokens.device_backend->store(c.stored_before);
    tokens.device_backend->fail_set(SecretError::platform("Windows error code 5"));
    ends = {End::Low};
    start_enrollment();
    const auto sent = api->enrolls.size();
    api->answer(issued("device-token-new"));
    vt.settle();
    EXPECT_TRUE(logs.contains(c.line));
    EXPECT_FALSE(logs.contains("Enrollment failed"));
    EXPECT_TRUE(logs.contains("Retrying enrollment in 10 minutes"));
    expect_wait_of(480s);
    EXPECT_EQ(api->enrolls.size(), sent + 1);
    // A 400 ends the run, so the next case starts with no run live.
    api->answer(refused(400));
    vt.settle();
  }
}

// The entry's set fails before it reaches the store; with no draws queued the retry takes the High
// 720 s.
TEST_F(EnrollmentRunTest, FailedWriteIsLoggedAndRetried) {
  tokens.device->set_failure = ClientError::keychain("write refused");
  start_enrollment();
  api->answer(issued("device-token-new"));
  vt.settle();
  EXPECT_TRUE(logs.contains("[ERROR] Failed to store the device token: Keychain error: write refused"));
  EXPECT_EQ(pending_wait(), 720s);
}

// The ping failure changes nothing else: the slot is freed and no state beyond Enrolling is
// published.
TEST_F(EnrollmentRunTest, FailedFollowUpPingIsOnlyLogged) {
  scheduler->ping_failure = ClientError::network("timed out");
  start_enrollment();
  api->answer(issued("device-token-abc"));
  vt.settle();
  EXPECT_EQ(scheduler->pings, 1);
  EXPECT_TRUE(logs.contains("[WARN] Post-enrollment ping failed: Network error: timed out"));
  EXPECT_THAT(scheduler->updates, ElementsAre(AuthState::Enrolling));
  EXPECT_FALSE(control->run_in_flight());
}

// ---- Exchange -----------------------------------------------------------------------------------

class ExchangeRunTest : public RunFixture {
 protected:
  // Every exchange test starts with a legacy user token stored.
  void SetUp() override { tokens.user_backend->store("user-token-xyz"); }
};

// A successful exchange stores the device token, removes the user token and pings, but neither
// publishes nor resets an auth state itself.
TEST_F(ExchangeRunTest, IssuedTokenReplacesTheUserToken) {
  start_exchange();
  ASSERT_EQ(api->exchanges.size(), 1u);
  EXPECT_EQ(api->exchanges[0], (LegacyTokenExchangeRequest{"user-token-xyz", "did_guid-1"}));
  EXPECT_TRUE(logs.contains("Exchanging legacy token (***xyz) for a device token"));
  api->answer(issued("device-token-def"));
  vt.settle();
  EXPECT_EQ(tokens.device_backend->stored(), "device-token-def");
  EXPECT_EQ(tokens.user_backend->stored(), std::nullopt);
  EXPECT_TRUE(logs.contains("Legacy token exchanged for a device token (***def)"));
  EXPECT_TRUE(logs.contains("Legacy token exchange finished: Migrated"));
  EXPECT_EQ(scheduler->pings, 1);
  EXPECT_THAT(scheduler->updates, IsEmpty());
  EXPECT_THAT(scheduler->resets, IsEmpty());
  EXPECT_FALSE(control->run_in_flight());
}

TEST_F(ExchangeRunTest, DeauthorizingCodesRemoveTheUserTokenAndSignOut) {
  for (const char* code : {"user_inactive", "device_revoked"}) {
    SCOPED_TRACE(code);
    // Stored again for each case because the previous case removed it.
    tokens.user_backend->store("user-token-xyz");
    scheduler->resets.clear();
    start_exchange();
    api->answer(refused(410, code));
    vt.settle();
    EXPECT_TRUE(logs.contains(fmt::format("[WARN] Exchange refused ({}); removing the legacy token", code)));
    EXPECT_TRUE(logs.contains("Legacy token exchange finished: Deauthorized"));
    EXPECT_EQ(tokens.user_backend->stored(), std::nullopt);
    EXPECT_THAT(scheduler->resets, ElementsAre(AuthState::SignedOut));
    EXPECT_EQ(scheduler->pings, 0);
  }
}

TEST_F(ExchangeRunTest, RunSupersededWhileDeauthorizedDoesNotSignOut) {
  tokens.user_backend->store("user-token-xyz");
  start_exchange();
  // Superseding from inside the removal makes the run lose the slot after the token is gone but
  // before it would reset to SignedOut, so no reset happens.
  tokens.user->after_remove = [this] { control->supersede(); };
  api->answer(refused(410, "device_revoked"));
  vt.settle();
  EXPECT_TRUE(logs.contains("Legacy token exchange finished: Deauthorized"));
  EXPECT_EQ(tokens.user_backend->stored(), std::nullopt);
  EXPECT_THAT(scheduler->resets, IsEmpty());
  EXPECT_TRUE(control->run_in_flight());
}

// A removal that fails after a deauthorizing refusal is logged as an ERROR, yet the outcome is
// still Deauthorized.
TEST_F(ExchangeRunTest, FailedRemovalAfterDeauthorizationIsAnError) {
  tokens.user->remove_failure = ClientError::keychain("locked");
  start_exchange();
  api->answer(refused(410, "user_inactive"));
  vt.settle();
  EXPECT_TRUE(logs.contains("[ERROR] Failed to delete the legacy token: Keychain error: locked"));
  EXPECT_TRUE(logs.contains("Legacy token exchange finished: Deauthorized"));
}

TEST_F(ExchangeRunTest, OtherRefusalsAndFailuresAreRetriedEveryTenMinutes) {
  struct Case {
    ClientResult<TokenReply> answer;
    std::string line;
  };
  // The log keeps kLogValueBytes of an overlong value, then an ellipsis and the value's full
  // length in bytes, here 1,048,576.
  const std::string kept(kLogValueBytes, 'E');
  // Only a 410 with exactly user_inactive or device_revoked deauthorizes; longer or shorter codes,
  // other statuses and network errors are retried, and a newline in a code is escaped so it cannot
  // start a new log line.
  const Case cases[] = {
      {refused(400, std::string(1024 * 1024, 'E')), "Exchange rejected (status 400, code " + kept + "\u2026(1048576 bytes))"},
      {refused(410, "device_revoked_later"), "[WARN] Exchange rejected (status 410, code device_revoked_later)"},
      {refused(410, "user"), "Exchange rejected (status 410, code user)"},
      {refused(410), "Exchange rejected (status 410, code none)"},
      {refused(429, "slow_down"), "Exchange rejected (status 429, code slow_down)"},
      {refused(503), "Exchange rejected (status 503, code none)"},
      {refused(400, "a\nforged line"), "Exchange rejected (status 400, code a\\nforged line)"},
      {network_error("reset"), "[WARN] Exchange failed (Network error: reset)"},
  };
  // One draw per case, alternating, so the wait after each answer is 480 s when an odd number of
  // spans has been offered and 720 s when even.
  ends = {End::Low, End::High, End::Low, End::High, End::Low, End::High, End::Low, End::High};
  start_exchange();
  std::size_t sent = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    logs.clear();
    api->answer(c.answer);
    vt.settle();
    EXPECT_TRUE(logs.contains(c.line));
    EXPECT_TRUE(logs.contains("Retrying exchange in 10 minutes"));
    expect_wait_of(spans.size() % 2 == 1 ? 480s : 720s);
    EXPECT_EQ(api->exchanges.size(), ++sent);
  }
  EXPECT_EQ(tokens.user_backend->stored(), "user-token-xyz");
}

// A hundred rate limits in a row never exhaust the exchange: each waits the High 720 s, and the
// run sends its 101st call without finishing.
TEST_F(ExchangeRunTest, NeverGivesUpOnItsOwn) {
  start_exchange();
  for (int i = 0; i < 100; ++i) {
    api->answer(refused(429));
    vt.settle();
    ASSERT_EQ(pending_wait(), 720s);
    vt.advance(720s);
  }
  EXPECT_EQ(api->exchanges.size(), 101u);
  EXPECT_FALSE(logs.contains("Legacy token exchange finished"));
}

TEST_F(ExchangeRunTest, ChangedUserTokenDiscardsTheReplyAndResendsAtOnce) {
  start_exchange();
  // A new user token written while the request is out makes the run discard the reply and resend
  // at once with the new token, with no wait between.
  ASSERT_TRUE(tokens.user->set("user-token-new"));  // a sign-in while the request is out
  api->answer(issued("device-token-for-old"));
  vt.settle();
  EXPECT_TRUE(logs.contains("Legacy token changed during the exchange; discarding the response"));
  EXPECT_EQ(tokens.device_backend->stored(), std::nullopt);
  EXPECT_EQ(vt.clock().pending_sleeps(), 0u);
  ASSERT_EQ(api->exchanges.size(), 2u);
  // dataProtectedUserId is the request field that carries the user token, as the first request's
  // check in IssuedTokenReplacesTheUserToken shows.
  EXPECT_EQ(api->exchanges[1].dataProtectedUserId, "user-token-new");

  api->answer(issued("device-token-for-new"));
  vt.settle();
  EXPECT_EQ(tokens.device_backend->stored(), "device-token-for-new");
  EXPECT_TRUE(logs.contains("Legacy token exchange finished: Migrated"));
}

// The reply after superseding writes nothing and keeps the user token; the supersede call itself
// holds the slot, so run_in_flight stays true after the old run ends.
TEST_F(ExchangeRunTest, ReplyArrivingAfterCancellationIsDiscarded) {
  start_exchange();
  control->supersede();
  vt.settle();
  api->answer(issued("device-token-late"));
  vt.settle();
  EXPECT_TRUE(logs.contains("Exchange superseded during the request; discarding the response"));
  EXPECT_TRUE(logs.contains("Legacy token exchange finished: Cancelled"));
  EXPECT_EQ(tokens.device_backend->sets(), 0);
  EXPECT_EQ(tokens.user_backend->stored(), "user-token-xyz");
  EXPECT_EQ(scheduler->pings, 0);
  EXPECT_TRUE(control->run_in_flight());
}

// Superseding during the 720 s wait ends the run at once, with no second call.
TEST_F(ExchangeRunTest, CancellationWhileWaitingEndsTheRun) {
  start_exchange();
  api->answer(refused(503));
  vt.settle();
  ASSERT_EQ(pending_wait(), 720s);
  control->supersede();
  vt.settle();
  EXPECT_EQ(vt.clock().pending_sleeps(), 0u);
  EXPECT_TRUE(logs.contains("Legacy token exchange finished: Cancelled"));
  EXPECT_EQ(api->exchanges.size(), 1u);
}

// With the user token removed during the wait, the run finds none when the wait ends and finishes
// without a call and without resetting the auth state, freeing the slot.
TEST_F(ExchangeRunTest, SignOutDuringTheWaitEndsWithNoLegacyToken) {
  start_exchange();
  api->answer(refused(503));
  vt.settle();
  ASSERT_TRUE(tokens.user->remove());
  vt.advance(720s);
  EXPECT_TRUE(logs.contains("No legacy token to exchange"));
  EXPECT_TRUE(logs.contains("Legacy token exchange finished: NoLegacyToken"));
  EXPECT_EQ(api->exchanges.size(), 1u);
  EXPECT_THAT(scheduler->resets, IsEmpty());
  EXPECT_FALSE(control->run_in_flight());
}

// A read error on the user token defers the run by a normal wait, with no request and no retry
// line; once reads work again, the call goes out when the High 720 s wait ends.
TEST_F(ExchangeRunTest, UnreadableUserTokenDefersWithoutTheRetryLine) {
  tokens.user_backend->fail_get(SecretError::platform("Windows error code 5"));
  start_exchange();
  EXPECT_TRUE(logs.contains("[WARN] Legacy token unreadable (Keychain error: Failed to get token: "));
  EXPECT_FALSE(logs.contains("Retrying exchange"));
  EXPECT_EQ(api->exchanges.size(), 0u);
  tokens.user_backend->fail_get(std::nullopt);
  expect_wait_of(720s);
  EXPECT_EQ(api->exchanges.size(), 1u);
}

// When the device token fails its read-back, the exchange keeps the user token and retries after
// 720 s.
TEST_F(ExchangeRunTest, DeviceTokenThatDoesNotPersistKeepsTheUserToken) {
  tokens.device_backend->fail_set(SecretError::platform("Windows error code 5"));
  start_exchange();
  api->answer(issued("device-token-def"));
  vt.settle();
  EXPECT_TRUE(logs.contains("Device token did not persist"));
  EXPECT_TRUE(logs.contains("Keeping the legacy token until the device token persists"));
  EXPECT_TRUE(logs.contains("Retrying exchange in 10 minutes"));
  EXPECT_EQ(tokens.user_backend->stored(), "user-token-xyz");
  EXPECT_EQ(pending_wait(), 720s);
}

// After a successful exchange a failed removal is only a warning and the outcome stays Migrated,
// unlike the ERROR after a deauthorizing refusal.
TEST_F(ExchangeRunTest, FailedRemovalAfterExchangeIsAWarningAndStillMigrates) {
  tokens.user->remove_failure = ClientError::keychain("locked");
  start_exchange();
  api->answer(issued("device-token-def"));
  vt.settle();
  EXPECT_TRUE(logs.contains("[WARN] Failed to delete the legacy token: Keychain error: locked"));
  EXPECT_TRUE(logs.contains("Legacy token exchange finished: Migrated"));
}

TEST_F(ExchangeRunTest, FailedFollowUpPingIsOnlyLogged) {
  scheduler->ping_failure = ClientError::server("500 Internal Server Error");
  start_exchange();
  api->answer(issued("device-token-def"));
  vt.settle();
  EXPECT_TRUE(logs.contains("[WARN] Post-exchange ping failed: Server error: 500 Internal Server Error"));
}

// ---- The wait ---------------------------------------------------------------------------------

using EnrollmentRunSleepTest = RunFixture;

// Writes the sleep's result through `passed`, so nullopt means the sleep has not yet returned.
asio::awaitable<void> sleep_into(std::optional<bool>* passed, AcquisitionContext ctx, CancelSignal signal) {
  *passed = co_await cancellable_sleep(600s, ctx, signal);
}

// A signal raised before the call makes the sleep return false without starting a timer, already
// done when spawn returns.
TEST_F(EnrollmentRunSleepTest, CancellableSleepOnARaisedSignalReturnsAtOnce) {
  CancelSignal signal;
  signal.cancel();
  std::optional<bool> passed;
  vt.spawn(sleep_into(&passed, context(), signal));
  EXPECT_EQ(passed, false);
  EXPECT_EQ(vt.clock().pending_sleeps(), 0u);
}

// 600 s with a Low draw is 480 s: unfinished at 479 s and true at 480 s, and afterwards the sleep
// no longer waits on the signal.
TEST_F(EnrollmentRunSleepTest, CancellableSleepWaitsTheJitteredDelay) {
  ends = {End::Low};
  CancelSignal signal;
  std::optional<bool> passed;
  vt.spawn(sleep_into(&passed, context(), signal));
  vt.advance(479s);
  EXPECT_EQ(passed, std::nullopt);
  vt.advance(1s);
  EXPECT_EQ(passed, true);
  EXPECT_EQ(signal.waiter_count(), 0u);
}

}  // namespace
}  // namespace korvel
