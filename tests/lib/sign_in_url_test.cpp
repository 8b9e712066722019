/*
 * Checks how `sign_in_token` turns a deep-link URL into a token or an exact warning, first against
 * a table of cases and then against seeded random text and round-tripped encodings. It then drives
 * `on_deep_link_event` against a credential store whose user-token entry records what it receives,
 * reading the captured log. A child process fills the process-wide `scheduler_slot` and passes one
 * link through `handle_deep_link`, then prints its pings, auth state and log lines. The parent
 * checks that the new token is pinged once, that the acquisition starts after the store, and that
 * the secret never reaches the log.
 */
#include "common/text.hpp"
#include "enrollment/acquisition.hpp"
#include "lib/deep_link.hpp"
#include "lib/sign_in_url.hpp"
#include "ping_scheduler/ping_scheduler.hpp"
#include "ping_scheduler/scheduler_fakes.hpp"
#include "runtime/executor.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "token_store/credential_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <random>
#include <string>

namespace korvel {
namespace {

// `name` becomes the instance's test name through the lambda at the end of the instantiation;
// `expected` holds either the token or the exact warning text.
struct UrlCase {
  const char* name;
  std::string url;
  Result<std::string, std::string> expected;
};

Result<std::string, std::string> token(std::string t) { return t; }
Result<std::string, std::string> rejected(std::string e) { return fail(std::move(e)); }

// Builds long percent-encoded runs: `repeat("%41", 3)` gives the 9 bytes "%41%41%41", which decode
// to "AAA".
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

class SignInUrl : public ::testing::TestWithParam<UrlCase> {};

// Either outcome is compared in full, so a case that expects a warning also pins the warning's
// wording.
TEST_P(SignInUrl, YieldsTheTokenOrTheWarning) {
  auto result = sign_in_token(GetParam().url);
  if (GetParam().expected.ok()) {
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, *GetParam().expected);
  } else {
    // On an unexpected success, the message streams the token that came back.
    ASSERT_FALSE(result.ok()) << *result;
    EXPECT_EQ(result.error(), GetParam().expected.error());
  }
}

// The limit cases show that the cap counts decoded bytes. 4096 copies of "%41" are 12288 bytes of
// URL but decode to 4096 'A's and pass, while 4097 copies fail with "4097 > 4096". '+' decodes to
// a space and "%2B" to '+'. The malformed escape "%zz" is kept as it stands.
INSTANTIATE_TEST_SUITE_P(
    Table, SignInUrl,
    ::testing::Values(
        UrlCase{"Valid", "korvel-companion://auth?token=abc", token("abc")},
        UrlCase{"SchemeInCapitals", "KORVEL-COMPANION://auth?token=abc", token("abc")},
        UrlCase{"HostInCapitals", "korvel-companion://AUTH?token=abc",
                rejected("Deep link host didn't match 'auth': Some(\"AUTH\")")},
        UrlCase{"WrongHost", "korvel-companion://login?token=abc",
                rejected("Deep link host didn't match 'auth': Some(\"login\")")},
        UrlCase{"NoSlashesNoHost", "korvel-companion:auth?token=abc",
                rejected("Deep link host didn't match 'auth': None")},
        UrlCase{"OtherScheme", "https://auth?token=abc", rejected("Deep link scheme didn't match 'korvel-companion': https")},
        UrlCase{"NotAUrl", "auth?token=abc", rejected("Failed to parse URL: relative URL without a base")},
        UrlCase{"BadPort", "korvel-companion://auth:99999?token=a", rejected("Failed to parse URL: invalid port number")},
        UrlCase{"PathPortOtherPairsFragment", "korvel-companion://auth:80/p/q?x=1&token=tok#frag", token("tok")},
        UrlCase{"PlusAndEncodedPlus", "korvel-companion://auth?token=a+b%2Bc", token("a b+c")},
        UrlCase{"PercentEncoding", "korvel-companion://auth?token=%E2%82%AC%zz", token("\xE2\x82\xAC%zz")},
        UrlCase{"InvalidUtf8Replaced", "korvel-companion://auth?token=%FF", token("\xEF\xBF\xBD")},
        UrlCase{"EmptyToken", "korvel-companion://auth?token=", rejected("Deep link token was empty")},
        UrlCase{"NoQuery", "korvel-companion://auth", rejected("Deep link missing 'token' query param")},
        UrlCase{"OnlyOtherPair", "korvel-companion://auth?user=a", rejected("Deep link missing 'token' query param")},
        UrlCase{"TokenInFragmentOnly", "korvel-companion://auth#token=a", rejected("Deep link missing 'token' query param")},
        UrlCase{"Duplicate", "korvel-companion://auth?token=a&token=a",
                rejected("Deep link contained duplicate 'token' query params")},
        UrlCase{"DuplicateEvenWhenSecondEmpty", "korvel-companion://auth?token=a&token",
                rejected("Deep link contained duplicate 'token' query params")},
        UrlCase{"AtLimit", "korvel-companion://auth?token=" + std::string(4096, 'x'), token(std::string(4096, 'x'))},
        UrlCase{"OverLimit", "korvel-companion://auth?token=" + std::string(4097, 'x'),
                rejected("Deep link token exceeded max length (4097 > 4096)")},
        UrlCase{"LimitCountsDecodedBytes", "korvel-companion://auth?token=" + repeat("%41", 4096),
                token(std::string(4096, 'A'))},
        UrlCase{"OverLimitAfterDecoding", "korvel-companion://auth?token=" + repeat("%41", 4097),
                rejected("Deep link token exceeded max length (4097 > 4096)")},
        UrlCase{"HostQuotesEscaped", "korvel-companion://a\"b?token=t",
                rejected("Deep link host didn't match 'auth': Some(\"a\\\"b\")")},
        UrlCase{"UserInformationNotExamined", "korvel-companion://user:pw@auth?token=t", token("t")},
        UrlCase{"EmptyHost", "korvel-companion://?token=t", rejected("Deep link host didn't match 'auth': Some(\"\")")},
        UrlCase{"EmptyHostAfterUserInformation", "korvel-companion://user@?token=t",
                rejected("Failed to parse URL: empty host")},
        UrlCase{"EmptyHostBeforePort", "korvel-companion://:80?token=t", rejected("Failed to parse URL: empty host")},
        UrlCase{"PortEndsAtTheFirstColon", "korvel-companion://auth:80:90?token=t",
                rejected("Failed to parse URL: invalid port number")},
        UrlCase{"HostPercentEncoded", "korvel-companion://\xC3\xA4uth\x01?token=t",
                rejected("Deep link host didn't match 'auth': Some(\"%C3%A4uth%01\")")}),
    [](const auto& info) { return info.param.name; });

// Seeded random inputs: any text either yields a sound token or a warning, and any token that is
// percent-encoded into a sign-in URL, among other pairs, a path and a fragment, comes back whole.
TEST(SignInUrlRandom, ArbitraryTextNeverYieldsAnUnsoundToken) {
  // A fixed seed draws the same inputs on every run, so a failure repeats exactly.
  std::mt19937 random(20240611);
  // The alphabet mixes the scheme and host letters, URL punctuation, hex digits, whitespace,
  // quotes, a control byte and bytes that are not valid UTF-8 on their own.
  const std::string alphabet = "korvel-companion:/?#&=+%@[]auth0123456789ABCDEFabcdef \t\n\"\\\x01\x7f\xC3\xA4\xFF";
  for (int round = 0; round < 20'000; ++round) {
    // Even rounds start from a valid prefix so that many inputs reach the query parsing; odd
    // rounds are free text that mostly fails earlier.
    std::string text = round % 2 == 0 ? "korvel-companion://auth?" : "";
    const auto length = std::uniform_int_distribution<int>(0, 40)(random);
    for (int i = 0; i < length; ++i) {
      text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    }
    auto result = sign_in_token(text);
    // A warning is an acceptable outcome here; only the tokens that come back are checked.
    if (!result) continue;
    EXPECT_FALSE(result->empty()) << text;
    EXPECT_LE(result->size(), kMaxSignInTokenBytes) << text;
    // A token equal to its own sanitized form is already valid UTF-8.
    EXPECT_EQ(*result, utf8_sanitize(*result)) << text;
  }
}

TEST(SignInUrlRandom, EncodedTokensComeBackWhole) {
  std::mt19937 random(7);
  for (int round = 0; round < 5'000; ++round) {
    std::string raw;
    // A length of at least 1 keeps the token non-empty, and at most 64 bytes keeps it far under
    // the cap.
    const auto length = std::uniform_int_distribution<int>(1, 64)(random);
    for (int i = 0; i < length; ++i) raw += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
    // Decoded bytes that are not valid UTF-8 come back replaced, so the expected token is the
    // sanitized raw bytes.
    const std::string expected = utf8_sanitize(raw);
    std::string encoded;
    // Each byte is encoded as a lowercase "%xx". Raw '&', '=', '#' and '+' therefore cannot split
    // the pair or end the query.
    for (char c : raw) encoded += fmt::format("%{:02x}", static_cast<unsigned char>(c));
    // The surroundings are decoys. They include a mixed-case scheme, user information, a port, a
    // path and an encoded '&' in another pair. A pair whose value is "token" and a fragment
    // "token=x" must not count as a second token.
    const std::string url = "Korvel-Companion://u@auth:1/p?a=%26&token=" + encoded + "&b=token#token=x";
    auto result = sign_in_token(url);
    ASSERT_TRUE(result.ok()) << url << ": " << result.error();
    EXPECT_EQ(*result, expected);
  }
}

// A user-token entry that records what the intake stores.
class RecordingEntry final : public TokenEntry {
 public:
  // Each accepted `set` appends here, in call order.
  std::vector<std::string> stored;
  // When true, `set` fails with a keychain error and stores nothing.
  bool refuse = false;
  // Reads always report no token, so the intake only ever writes to this entry.
  ClientResult<std::string> get() override { return fail(ClientError::no_token("No token in keychain")); }
  ClientResult<void> set(std::string_view token) override {
    if (refuse) return fail(ClientError::keychain("Failed to get token: denied"));
    stored.emplace_back(token);
    return {};
  }
  ClientResult<void> remove() override { return {}; }
  ClientResult<std::string> get_raw() override { return fail(ClientError::no_token("No token in keychain")); }
};

// The app's store holds `entry_` as its user token. The device token is a separate entry, so only
// user-token writes show up in `entry_->stored`.
class SignInIntake : public ::testing::Test {
 protected:
  SignInIntake()
      : loop_(make_event_loop(nullptr)), app_(std::make_shared<App>(*loop_, std::make_shared<rt::Runtime>(1, 1))) {
    auto store = std::make_shared<CredentialStore>();
    store->user_token = entry_;
    store->device_token = std::make_shared<RecordingEntry>();
    app_->manage(store);
  }

  std::unique_ptr<EventLoop> loop_;
  AppHandle app_;
  std::shared_ptr<RecordingEntry> entry_ = std::make_shared<RecordingEntry>();
  // Captures every log line written while the test runs.
  korvel::testing::LogCapture log_;
};

TEST_F(SignInIntake, StoresTheTokenAndLogsOnlyItsPreview) {
  // The payload is a JSON array of URLs, as the deep-link event delivers it.
  on_deep_link_event(app_, R"(["korvel-companion://auth?token=secret-abcdef"])");
  EXPECT_EQ(entry_->stored, std::vector<std::string>{"secret-abcdef"});
  // The preview shows the length and only the last three characters: "secret-abcdef" has 13
  // characters and ends in "def".
  EXPECT_TRUE(log_.contains("[korvel_companion_lib][INFO] Deep link token received (13 chars, ...***def)"));
  EXPECT_TRUE(log_.contains("[korvel_companion_lib][INFO] Token stored successfully, triggering ping"));
  // No log line may carry any part of the token beyond the preview.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(SignInIntake, ShortTokenPreviewIsStarsAlone) {
  // A bare JSON string is taken as well. For a 3-character token, the preview shows no characters
  // at all.
  on_deep_link_event(app_, R"("korvel-companion://auth?token=abc")");
  EXPECT_EQ(entry_->stored, std::vector<std::string>{"abc"});
  EXPECT_TRUE(log_.contains("Deep link token received (3 chars, ...***)"));
}

TEST_F(SignInIntake, UrlsOfOnePayloadInOrderTheLastValidWins) {
  // The wrong host only logs a warning. Both valid URLs are stored in order, so the last one is
  // the one that stays.
  on_deep_link_event(app_, R"([ "korvel-companion://nope?token=a", "korvel-companion://auth?token=first",
                                "korvel-companion://auth?token=second" ])");
  EXPECT_EQ(entry_->stored, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(log_.contains("[korvel_companion_lib][WARN] Deep link host didn't match 'auth': Some(\"nope\")"));
}

TEST_F(SignInIntake, PayloadsOfOtherShapesAreDroppedSilently) {
  // The payloads are a number, an object, text that is not JSON, an array with trailing text, and
  // an array holding a non-string. None of them is stored or logged.
  for (const char* payload : {"42", R"({"url":"korvel-companion://auth?token=a"})", "not json",
                              R"(["korvel-companion://auth?token=a"] x)", R"(["korvel-companion://auth?token=a", 1])"}) {
    on_deep_link_event(app_, payload);
  }
  EXPECT_TRUE(entry_->stored.empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SignInIntake, AFailedStoreStopsWithTheErrorLine) {
  // Without a failure the intake goes on to the acquisition, which says why it does nothing here.
  on_deep_link_event(app_, R"(["korvel-companion://auth?token=abcdef"])");
  // A successful store leads to lines under the enrollment target. Their absence after the refused
  // store therefore shows that the intake stopped.
  ASSERT_TRUE(log_.contains(fmt::format("[{}]", kEnrollmentTarget)));
  // Cleared so that only the second event's lines are checked.
  log_.clear();

  entry_->refuse = true;
  on_deep_link_event(app_, R"(["korvel-companion://auth?token=abcdef"])");
  EXPECT_TRUE(
      log_.contains("[korvel_companion_lib][ERROR] Failed to store token from deep link: Keychain error: Failed to get "
                    "token: denied"));
  EXPECT_FALSE(log_.contains("Token stored successfully"));
  EXPECT_FALSE(log_.contains(fmt::format("[{}]", kEnrollmentTarget))) << "start_acquisition was skipped";
}

// The intake once the scheduler is published. The slot is process-wide and filled only once, so
// this runs in a process of its own: filled here, it would change what every later test sees.
int sign_in_with_scheduler_main(const std::vector<std::string>&) {
  korvel::testing::LogCapture log;
  auto done = std::make_shared<std::promise<void>>();
  auto seen = std::make_shared<std::atomic<bool>>(false);
  // `exchange` lets only the first matching line set the promise, since setting a promise twice
  // throws.
  log.on_line([done, seen](std::string_view line) {
    if (line.find("Post-auth ping") != std::string_view::npos && !seen->exchange(true)) done->set_value();
  });

  auto loop = make_event_loop(nullptr);
  auto runtime = std::make_shared<rt::Runtime>(1, 1);
  auto app = std::make_shared<App>(*loop, runtime);
  auto user = std::make_shared<korvel::testing::MemoryTokenEntry>();
  auto device = std::make_shared<korvel::testing::MemoryTokenEntry>();
  const CredentialStore store{user, device};
  app->manage(std::make_shared<CredentialStore>(store));
  auto api = std::make_shared<korvel::testing::FakePingApi>();
  // The scheduler starts signed out, so "AUTH SignedIn" in the report shows that the stored token
  // was taken up.
  auto scheduler = create_scheduler(api, store, SchedulerState{{}, false, true, AuthState::SignedOut},
                                    runtime->executor());
  // Exit code 3 tells the parent that the slot was already filled.
  if (!scheduler_slot.set(scheduler)) return 3;
  // A run already in flight keeps the acquisition from exchanging the new token over the network.
  (void)supersede_acquisition();

  handle_deep_link(app, "korvel-companion://auth?token=secret-abcdef");
  // This waits with no timeout of its own; the parent's 30-second wait bounds it.
  done->get_future().wait();

  std::string out;
  // Pings, the auth state and every log line are written to stdout for the parent to check.
  for (const auto& call : api->calls()) out += fmt::format("PING {} {}\n", token_kind_name(call.kind), call.token);
  out += fmt::format("AUTH {}\n", auth_state_name(scheduler->current_state().auth));
  for (const auto& line : log.lines()) out += "LOG " + line + "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}
const bool sign_in_with_scheduler_registered =
    korvel::testing::register_child("sign-in-with-scheduler", sign_in_with_scheduler_main);

TEST(SignInIntakeWithScheduler, PingsWithTheNewTokenThenStartsTheAcquisition) {
  korvel::testing::TempDir dir;
  const auto output = dir.path() / "child.txt";
  korvel::testing::Subprocess child({korvel::testing::self_path().string(), "--child", "sign-in-with-scheduler"}, {},
                                    output);
  // A code of 0 means the child saw the post-auth ping and wrote its report.
  ASSERT_EQ(child.wait_for(std::chrono::seconds(30)), 0) << korvel::testing::read_file(output);
  std::string out = korvel::testing::read_file(output);
  // Windows writes a text-mode stdout with CR LF line ends.
  std::erase(out, '\r');
  const auto at = [&out](std::string_view text) { return out.find(text); };

  EXPECT_NE(at("PING Legacy secret-abcdef\n"), std::string::npos) << out;
  // A second "PING" anywhere after the first one fails the test.
  EXPECT_EQ(out.find("PING", at("PING") + 1), std::string::npos) << "one ping: " << out;
  EXPECT_NE(at("AUTH SignedIn\n"), std::string::npos) << out;
  const auto stored = at("[korvel_companion_lib][INFO] Token stored successfully, triggering ping");
  const auto acquisition = at("An acquisition run is already in flight; skipping the legacy exchange");
  const auto pinged = at("[korvel_companion_lib][INFO] Post-auth ping completed successfully");
  ASSERT_NE(stored, std::string::npos) << out;
  ASSERT_NE(acquisition, std::string::npos) << out;
  ASSERT_NE(pinged, std::string::npos) << out;
  // Log lines keep their order in the report, so comparing offsets compares when the lines were
  // logged.
  EXPECT_LT(stored, acquisition) << "the acquisition starts after the token is stored";
  // Each "LOG " line is cut at its newline and searched for the secret.
  for (std::size_t line = out.find("LOG "); line != std::string::npos; line = out.find("LOG ", line + 1)) {
    const std::string text = out.substr(line, out.find('\n', line) - line);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace korvel
