// The main road end to end: the real program (built with a service authority on loopback) against
// the fake service over TLS. The program trusts the fake's test CA only inside a private mount
// namespace whose CA bundle adds it, so neither the machine nor the product's trust rules change.

#include "fake_service/fake_service.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace korvel {
namespace {

using korvel::testing::Subprocess;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    std::filesystem::create_directories(dir_.path() / "run");
    ASSERT_TRUE(fake::make_certificates(dir_.path()));
    service_ = std::make_unique<fake::FakeService>(dir_.path(), KORVEL_FAKE_SERVICE_PORT);
    ASSERT_TRUE(service_->running());
  }

  // Starts the program where it trusts the fake service; `argument` is quoted for the shell.
  void start_program(const std::string& argument = {}) {
    auto program = korvel::testing::self_path().parent_path() / "korvel-companion-e2e";
    std::string command = program.string() + (argument.empty() ? "" : " \"" + argument + "\"");
    program_ = std::make_unique<Subprocess>(
        // exec: the signal at the end must reach the program, not a shell left waiting for it.
        std::vector<std::string>{"/bin/sh", "-c", "exec " + fake::in_test_namespace(dir_.path(), command)}, env(),
        output());
    ASSERT_TRUE(program_->started());
  }

  void TearDown() override {
    if (program_) {
      ::kill(static_cast<pid_t>(program_->native_handle()), SIGTERM);
      // A SIGTERM is the Quit: code 0, unless the sanitizer build found a leak at the exit.
      EXPECT_EQ(program_->wait_for(std::chrono::seconds(10)), 0) << log();
    }
  }

  // A second start of the program (outside the namespace: it only hands its arguments over).
  void second_start(std::vector<std::string> args) {
    args.insert(args.begin(), (korvel::testing::self_path().parent_path() / "korvel-companion-e2e").string());
    Subprocess second(args, env(), dir_.path() / "second.txt");
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), 0) << korvel::testing::read_file(dir_.path() / "second.txt");
  }

  bool wait_for_log(std::string_view text) {
    auto out = korvel::testing::wait_for_output(output(), [&](const std::string& s) { return contains(s, text); },
                                                std::chrono::seconds(30));
    return contains(out, text);
  }

  bool ping_with(const std::string& key, const std::string& token) {
    std::string body = "{\"" + key + "\":\"" + token + "\"}";
    return service_->wait_for(
        [&](const fake::Request& r) { return r.path == "/useractivitypings" && r.body == body; });
  }

  std::string log() const { return korvel::testing::read_file(output()); }
  std::filesystem::path output() const { return dir_.path() / "program.txt"; }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"XDG_RUNTIME_DIR", (dir_.path() / "run").string()}, {"XDG_DATA_HOME", (dir_.path() / "data").string()}};
  }

  korvel::testing::TempDir dir_;
  std::unique_ptr<fake::FakeService> service_;
  std::unique_ptr<Subprocess> program_;
};

TEST_F(MainRoad, SignInUrlStoresTheTokenPingsAndExchangesItForADeviceToken) {
  service_->set_on_site(false);
  start_program();
  ASSERT_TRUE(wait_for_log("No ping scheduled, waiting for sign-in or shutdown")) << log();
  second_start({"korvel-companion://auth?token=user-token-abc"});
  ASSERT_TRUE(ping_with("dataProtectedUserId", "user-token-abc")) << log();
  EXPECT_TRUE(wait_for_log("now reads \"Not yet detected on-site today\"")) << log();

  // The user token is exchanged for a device token, and the follow-up ping carries that one.
  ASSERT_TRUE(service_->wait_for([](const fake::Request& r) {
    return r.path == "/companion-app/legacyTokenExchange" && contains(r.body, "\"dataProtectedUserId\":\"user-token-abc\"");
  })) << log();
  EXPECT_TRUE(ping_with("deviceToken", "device-token-1")) << log();
  EXPECT_FALSE(contains(log(), "user-token-abc")) << "tokens appear only as previews";
}

TEST_F(MainRoad, InstallCommandEnrollsAndTheDeviceTokenIsUsedAndRevocationWaitsForSetup) {
  start_program();
  ASSERT_TRUE(wait_for_log("No ping scheduled, waiting for sign-in or shutdown")) << log();
  second_start({"install", "--enrollment-key", "enroll-key-1234", "--user-email", "ana@example.com"});
  ASSERT_TRUE(service_->wait_for([](const fake::Request& r) {
    return r.path == "/companion-app/enroll" && contains(r.body, "\"enrollmentKey\":\"enroll-key-1234\"") &&
           contains(r.body, "\"userEmail\":\"ana@example.com\"") && contains(r.body, "\"deviceId\":\"did_");
  })) << log();
  ASSERT_TRUE(ping_with("deviceToken", "device-token-1")) << log();
  EXPECT_TRUE(wait_for_log("now reads \"Seen on-site today at Berlin HQ\"")) << log();
  EXPECT_FALSE(contains(log(), "enroll-key-1234"));

  // The service revokes the device; the next ping (after a sign-in) deletes both tokens.
  service_->revoke("device-token-1");
  second_start({"korvel-companion://auth?token=user-token-xyz"});
  ASSERT_TRUE(wait_for_log("[WARN] Device deauthorized by server (device_revoked), waiting for setup")) << log();
  EXPECT_TRUE(wait_for_log("now reads \"Status: Waiting for setup\"")) << log();
  // Tokens live in the process's memory alone on Linux, so its log is the proof: after the
  // warning both entries report a deletion of a token they held, and nothing is stored again.
  const std::string full = log();
  const std::string after = full.substr(full.find("Device deauthorized by server"));
  EXPECT_TRUE(contains(after, "[device-token] Token deleted from OS keychain")) << full;
  EXPECT_TRUE(contains(after, "[user-token] Token deleted from OS keychain")) << full;
  EXPECT_FALSE(contains(after, "No token in OS keychain to delete")) << full;
  EXPECT_FALSE(contains(after, "Token persisted to OS keychain")) << full;
  EXPECT_TRUE(contains(after, "State update: auth=WaitingForInitialization")) << full;
  EXPECT_FALSE(contains(full, "user-token-xyz")) << "tokens appear only as previews";
}

// The browser starts the program with the sign-in URL when it is not running yet.
TEST_F(MainRoad, SignInUrlThatStartsTheProgramIsHandledOnce) {
  start_program("korvel-companion://auth?token=launch-token");
  ASSERT_TRUE(ping_with("dataProtectedUserId", "launch-token")) << log();
  ASSERT_TRUE(wait_for_log("Token stored successfully, triggering ping")) << log();
  EXPECT_EQ(occurrences(log(), "Deep link token received"), 1u) << log();
}

}  // namespace
}  // namespace korvel
