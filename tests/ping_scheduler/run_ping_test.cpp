/*
 * Tests run_ping, a single attempt: it reads a credential, sends a ping, then publishes state and
 * schedule and logs the outcome. A table of outcomes covers these cases: success, venue lists, an
 * invalid service time, server failure, missing tokens, a failing credential store and
 * deauthorization. Other tests walk the back-off ladder and its reset. They also check that an
 * answer arriving after the device token changed is discarded without publishing. Two races are
 * covered: a sign-out during the post-answer credential check must stand, and a sign-in right
 * after an empty token read must not be undone.
 */
#include "ping_scheduler/ping_scheduler.hpp"

#include "ping_scheduler/scheduler_fakes.hpp"
#include "support/pool_task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono;
using testing::SchedulerRig;

// With next left nullopt the service names no time, so a success plans the four-hour default.
PingResponse venues(std::vector<VenueStatus> statuses, std::optional<std::string> next = std::nullopt) {
  return PingResponse{std::move(next), std::move(statuses)};
}

// Which entries hold a token before the attempt; KeychainFailure makes every device-token read
// fail instead.
enum class Tokens { Device, DeviceAndUser, None, KeychainFailure };

struct OutcomeCase {
  const char* name;
  AuthState auth_before;
  Tokens tokens;
  // When nullopt, nothing is queued: the attempt either stops before sending, or the fake succeeds
  // with an empty response.
  std::optional<ClientResult<PingResponse>> answer;
  SchedulerState expected_state;
  std::optional<minutes> next_in;  // nullopt: nothing scheduled
  std::uint32_t failures;
  std::optional<ClientError::Kind> error;
  // Requests the fake recorded: 0 when the attempt stops at the credential read.
  std::size_t sends;
  std::vector<std::string> lines;
  std::vector<std::string> absent;
};

class RunPingOutcome : public ::testing::TestWithParam<OutcomeCase> {};

// Each case starts from a shown state holding venue "Old" and checks the result kind, the
// published state, the schedule, the request count and the log lines. A success replaces venues
// with the on-site names, duplicates kept, so venues=2 for HQ twice. Failures keep "Old" and back
// off one minute. Missing tokens send nothing; they reset to SignedOut unless the state was
// Enrolling, which stays. A store failure backs off without logging last or next ping.
// Deauthorization clears the schedule and waits for setup.
TEST_P(RunPingOutcome, PublishesPlansAndLogs) {
  const auto& c = GetParam();
  // No device token is passed, so the case's Tokens value alone decides what the entries hold.
  SchedulerRig rig(c.auth_before, std::nullopt);
  switch (c.tokens) {
    case Tokens::Device: rig.device_token->store("device-tok-1"); break;
    case Tokens::DeviceAndUser:
      rig.device_token->store("device-tok-1");
      rig.user_token->store("user-tok-1");
      break;
    case Tokens::None: break;
    case Tokens::KeychainFailure:
      rig.device_token->fail_get(ClientError::keychain("Failed to get token: Platform secure storage failure: x"));
      break;
  }
  // The shown state before the attempt: a venue from an earlier success, not yet settled.
  rig.scheduler->publish_state(SchedulerState{{"Old"}, true, false, c.auth_before});
  if (c.answer) rig.api->answer(*c.answer);
  // Expected next-ping times are offsets from this instant, since virtual time does not move
  // during the attempt.
  const auto start = rig.now();

  const auto result = rig.ping();

  if (c.error) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, *c.error);
  } else {
    // The message is streamed only when the check fails, so error() is read only for a failed
    // result.
    EXPECT_TRUE(result.ok()) << result.error().display();
  }
  EXPECT_EQ(rig.scheduler->current_state(), c.expected_state);
  const auto schedule = rig.scheduler->schedule();
  EXPECT_EQ(schedule.next_ping, c.next_in ? std::optional<rt::UtcTime>(start + *c.next_in) : std::nullopt);
  EXPECT_EQ(schedule.consecutive_failures, c.failures);
  EXPECT_EQ(rig.api->sent(), c.sends);
  for (const auto& line : c.lines) EXPECT_TRUE(rig.logs.contains(line)) << line;
  for (const auto& line : c.absent) EXPECT_FALSE(rig.logs.contains(line)) << line;
  // Deauthorization must remove both tokens; this is checked only when both were stored.
  if (c.tokens == Tokens::DeviceAndUser && c.error == ClientError::Kind::Deauthorized) {
    EXPECT_EQ(rig.device_token->token(), std::nullopt);
    EXPECT_EQ(rig.user_token->token(), std::nullopt);
  }
}

// The virtual clock starts at midnight UTC.
INSTANTIATE_TEST_SUITE_P(
    RunPing, RunPingOutcome,
    ::testing::Values(
        OutcomeCase{"SuccessFromEnrolling",
                    AuthState::Enrolling,
                    Tokens::Device,
                    venues({{1, "HQ", true}, {2, "Lab", false}, {3, "HQ", true}}),
                    {{"HQ", "HQ"}, true, true, AuthState::SignedIn},
                    minutes(240),
                    0,
                    std::nullopt,
                    1,
                    {"Retrieved Device token (12 chars, ...***k-1)", "Sending ping...",
                     "Ping succeeded \u2014 on_site: true, venues: [VenueStatus { venueId: 1, venueName: \"HQ\", "
                     "isOnSite: true }, VenueStatus { venueId: 2",
                     "State update: auth=SignedIn, venues=2, has_successful_ping=true, initialized=true",
                     "Last ping: 00:00", "Next ping: 04:00"},
                    {"Schedule error"}},
        OutcomeCase{"EmptyVenueList",
                    AuthState::SignedIn,
                    Tokens::Device,
                    venues({}),
                    {{}, true, true, AuthState::SignedIn},
                    minutes(240),
                    0,
                    std::nullopt,
                    1,
                    {"Ping succeeded \u2014 on_site: false, venues: []"},
                    {}},
        OutcomeCase{"NoVenueOnSite",
                    AuthState::SignedIn,
                    Tokens::Device,
                    venues({{4, "Lab", false}}),
                    {{}, true, true, AuthState::SignedIn},
                    minutes(240),
                    0,
                    std::nullopt,
                    1,
                    {"Ping succeeded \u2014 on_site: false, venues: [VenueStatus { venueId: 4"},
                    {}},
        OutcomeCase{"ServiceTimeInvalid",
                    AuthState::SignedIn,
                    Tokens::Device,
                    venues({}, "tomorrow"),
                    {{}, true, true, AuthState::SignedIn},
                    minutes(240),
                    0,
                    std::nullopt,
                    1,
                    {"Schedule error: invalid_server_schedule"},
                    {}},
        OutcomeCase{"ServerFailure",
                    AuthState::SignedIn,
                    Tokens::Device,
                    ClientResult<PingResponse>(fail(ClientError::server("Ping failed with status: 500 Internal Server Error"))),
                    {{"Old"}, true, true, AuthState::SignedIn},
                    minutes(1),
                    1,
                    ClientError::Kind::Server,
                    1,
                    {"Ping failed: Server error: Ping failed with status: 500 Internal Server Error",
                     "Last ping: 00:00 (failed)", "Next ping: 00:01",
                     "State update: auth=SignedIn, venues=1, has_successful_ping=true, initialized=true"},
                    {"Ping succeeded"}},
        OutcomeCase{"NoTokenWhileSignedIn",
                    AuthState::SignedIn,
                    Tokens::None,
                    std::nullopt,
                    {{}, false, true, AuthState::SignedOut},
                    std::nullopt,
                    0,
                    ClientError::Kind::NoToken,
                    0,
                    {"No credential available: No token in keychain"},
                    {"Ping failed", "Sending ping"}},
        OutcomeCase{"NoTokenWhileEnrolling",
                    AuthState::Enrolling,
                    Tokens::None,
                    std::nullopt,
                    {{}, false, true, AuthState::Enrolling},
                    std::nullopt,
                    0,
                    ClientError::Kind::NoToken,
                    0,
                    {"No credential available: No token in keychain"},
                    {"Ping failed"}},
        OutcomeCase{"CredentialStoreFailure",
                    AuthState::SignedIn,
                    Tokens::KeychainFailure,
                    std::nullopt,
                    {{"Old"}, true, true, AuthState::SignedIn},
                    minutes(1),
                    1,
                    ClientError::Kind::Keychain,
                    0,
                    {"Token retrieval failed: Keychain error: Failed to get token: Platform secure storage failure: x"},
                    {"Ping failed", "Last ping", "Next ping", "Sending ping"}},
        OutcomeCase{"DeauthorizedUserInactive",
                    AuthState::SignedIn,
                    Tokens::DeviceAndUser,
                    ClientResult<PingResponse>(fail(ClientError::deauthorized("user_inactive"))),
                    {{}, false, true, AuthState::WaitingForInitialization},
                    std::nullopt,
                    0,
                    ClientError::Kind::Deauthorized,
                    1,
                    {"Device deauthorized by server (user_inactive), waiting for setup"},
                    {"Ping failed", "Failed to delete"}}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// Fourteen network failures must step through the minutes listed: 1, 5 … 10080, then 43200 twice,
// since the ladder caps there. Each one raises consecutive_failures by one. A success resets to
// four hours and 0 failures, and a later parse failure starts again at one minute with a count of
// 1.
TEST(RunPingBackoff, GrowsThroughConsecutiveFailuresAndResetsOnSuccess) {
  SchedulerRig rig;
  const std::vector<int> expected{1, 5, 15, 30, 60, 120, 360, 720, 1440, 2880, 5760, 10080, 43200, 43200};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    rig.api->answer(fail(ClientError::network("Failed to send ping: refused")));
    const auto before = rig.now();
    ASSERT_FALSE(rig.ping().ok());
    const auto schedule = rig.scheduler->schedule();
    EXPECT_EQ(schedule.consecutive_failures, i + 1);
    EXPECT_EQ(schedule.next_ping, before + minutes(expected[i])) << "failure " << i + 1;
    // Moving one second between attempts gives each a distinct base time, so a stale plan cannot
    // pass by chance.
    rig.vt.advance(seconds(1));
  }
  ASSERT_TRUE(rig.ping().ok());
  EXPECT_EQ(rig.scheduler->schedule(), (Schedule{rig.now() + hours(4), 0}));
  rig.api->answer(fail(ClientError::parse("Failed to parse ping response: x")));
  ASSERT_FALSE(rig.ping().ok());
  EXPECT_EQ(rig.scheduler->schedule(), (Schedule{rig.now() + minutes(1), 1}));
}

// A ping whose answer is held at the gate while the test changes the stored token.
struct HeldPing {
  SchedulerRig rig;
  // The result is shared with the spawned coroutine, which fills it only when run_ping returns.
  std::shared_ptr<std::optional<ClientResult<void>>> result = std::make_shared<std::optional<ClientResult<void>>>();

  // Holding before spawning makes the attempt record its request and then stop at the gate, so the
  // result is still empty.
  void start() {
    rig.api->hold();
    rig.vt.spawn([](std::shared_ptr<PingScheduler> s,
                    std::shared_ptr<std::optional<ClientResult<void>>> out) -> asio::awaitable<void> {
      out->emplace(co_await run_ping(std::move(s)));
    }(rig.scheduler, result));
    ASSERT_FALSE(result->has_value()) << "the ping waits at the gate";
  }
  // Release lets the one waiting ping through, and settle runs the attempt to its end.
  void finish() {
    rig.api->release();
    rig.vt.settle();
    ASSERT_TRUE(result->has_value());
  }
};

class RunPingInFlight : public ::testing::TestWithParam<ClientResult<PingResponse>> {};

// Two failed pings leave two consecutive failures. The device token then changes while the request
// waits, and any answer (success, server error or deauthorization) must be dropped. The result is
// still ok and nothing is published. The schedule becomes "now" with the failure count kept, and
// the change generation rises so the loop wakes. No token is removed.
TEST_P(RunPingInFlight, AnswerAfterTheTokenChangedIsDiscarded) {
  HeldPing held;
  auto& rig = held.rig;
  rig.user_token->store("user-tok-1");
  for (int i = 0; i < 2; ++i) {
    rig.api->answer(fail(ClientError::network("down")));
    (void)rig.ping();
  }
  auto follower = rig.scheduler->subscribe();
  const auto generation = rig.scheduler->schedule_changed().generation();
  held.start();
  // A new device token arrives while the request is out.
  rig.device_token->store("device-tok-2");
  rig.api->answer(GetParam());
  held.finish();

  EXPECT_TRUE(held.result->value().ok());
  EXPECT_FALSE(follower.has_changed()) << "nothing may be published";
  EXPECT_EQ(rig.scheduler->schedule(), (Schedule{rig.now(), 2}));
  EXPECT_GT(rig.scheduler->schedule_changed().generation(), generation);
  EXPECT_TRUE(rig.logs.contains("Credential changed during the ping; discarding the response"));
  EXPECT_FALSE(rig.logs.contains("Ping succeeded"));
  EXPECT_FALSE(rig.logs.contains("Device deauthorized"));
  EXPECT_EQ(rig.device_token->token(), "device-tok-2");
  EXPECT_EQ(rig.user_token->token(), "user-tok-1");
  EXPECT_EQ(rig.device_token->removes() + rig.user_token->removes(), 0);
}

INSTANTIATE_TEST_SUITE_P(RunPing, RunPingInFlight,
                         ::testing::Values(ClientResult<PingResponse>(venues({{1, "HQ", true}})),
                                           ClientResult<PingResponse>(fail(ClientError::server("boom"))),
                                           ClientResult<PingResponse>(fail(ClientError::deauthorized("device_revoked")))),
                         [](const ::testing::TestParamInfo<ClientResult<PingResponse>>& info) {
                           // Names follow the order of the Values above: index 0 success, 1 server
                           // error, 2 deauthorization.
                           return std::string(info.index == 0 ? "Success" : info.index == 1 ? "Server" : "Deauthorized");
                         });

// The sign-out runs on another thread, between the attempt's post-answer credential read and its
// publishing. The final state must be the signed-out state with an empty schedule, not the ping's
// success.
TEST(RunPingInFlightRace, SignOutDuringTheCredentialCheckIsNotOverwritten) {
  SchedulerRig rig(AuthState::SignedIn, std::nullopt, "user-tok-1");
  std::thread sign_out;
  std::atomic<bool> signed_out{false};
  // Touched only from the hook, which runs on the attempt's thread.
  int user_reads = 0;
  rig.user_token->after_get([&] {
    // The second read is the attempt's own check of the credential after the answer came: the
    // sign-out starts right after that read, before the attempt has published.
    if (++user_reads != 2) return;
    sign_out = std::thread([&rig, &signed_out] {
      (void)rig.device_token->remove();
      (void)rig.user_token->remove();
      // A private io_context runs set_auth_state to completion on the sign-out thread, independent
      // of the virtual executor.
      asio::io_context io;
      asio::co_spawn(io, rig.scheduler->set_auth_state(AuthState::SignedOut), asio::detached);
      io.run();
      signed_out = true;
    });
    // Let the sign-out run as far as it can: to its end, or until it waits for the schedule lock.
    const auto give_up = std::chrono::steady_clock::now() + testing::kHangGuard;
    // Spins until the sign-out finishes or blocks on the schedule lock. kHangGuard bounds the spin
    // if neither happens.
    while (!signed_out && rig.scheduler->schedule_lock_waiters() == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
  });
  rig.api->answer(venues({{1, "HQ", true}}));

  EXPECT_TRUE(rig.ping().ok());
  // A joinable thread shows that the hook saw a second user-token read, so the race was actually
  // staged.
  ASSERT_TRUE(sign_out.joinable());
  sign_out.join();

  EXPECT_EQ(rig.scheduler->current_state(), (SchedulerState{{}, false, true, AuthState::SignedOut}));
  EXPECT_EQ(rig.scheduler->schedule(), Schedule{});
}

// The attempt has logged that no token was found. A sign-in then stores a token and publishes its
// own signed-in state before the attempt resets. The attempt must still return NoToken but leave
// that signed-in state in place.
TEST(RunPingNoTokenRace, SignInAfterTheEmptyReadIsNotSignedOut) {
  SchedulerRig rig(AuthState::SignedIn, std::nullopt);
  const SchedulerState signed_in{{"HQ"}, true, true, AuthState::SignedIn};
  // The attempt has found no token; before it resets, a sign-in stores one and its own ping
  // publishes the signed-in state.
  rig.logs.on_line([&](std::string_view line) {
    // Fires once, on the first "No credential available" line, and then removes itself.
    if (line.find("No credential available") == std::string_view::npos) return;
    rig.logs.on_line(nullptr);
    rig.user_token->store("user-tok-1");
    rig.scheduler->publish_state(signed_in);
  });

  const auto result = rig.ping();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ClientError::Kind::NoToken);
  EXPECT_EQ(rig.scheduler->current_state(), signed_in);
}

}  // namespace
}  // namespace korvel
