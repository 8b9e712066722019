// The fake service's own program: what it prints, and a second one beside a running twin, whose
// clients trust the CA in its folder.

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include "support/child_process.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using korvel::testing::read_file;
using korvel::testing::Subprocess;

std::filesystem::path fake_program() { return korvel::testing::self_path().parent_path() / "korvel-fake-service"; }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Starts the fake on the test port with its certificates in `dir`; fails the test unless it serves.
std::unique_ptr<Subprocess> start_fake(const std::filesystem::path& dir, const std::filesystem::path& output) {
  auto fake = std::make_unique<Subprocess>(
      std::vector<std::string>{fake_program().string(), dir.string(), std::to_string(KORVEL_FAKE_SERVICE_PORT)},
      std::vector<std::pair<std::string, std::string>>{}, output);
  const std::string started = korvel::testing::wait_for_output(
      output, [](const std::string& s) { return contains(s, "fake service on"); });
  EXPECT_TRUE(contains(started, "fake service on")) << started;
  return fake;
}

// A client that trusts the CA in `dir`, as the program does inside its namespace.
std::unique_ptr<httplib::SSLClient> client_of(const std::filesystem::path& dir) {
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", KORVEL_FAKE_SERVICE_PORT);
  client->set_ca_cert_path((dir / "ca.crt").c_str());
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(std::chrono::seconds(10));
  return client;
}

TEST(FakeServiceProgram, ASecondFakeEndsWithoutTouchingTheCertificatesTheFirstServes) {
  struct Case {
    const char* what;
    bool same_folder;
    int port;  // 0: any free port
  };
  const Case cases[] = {
      {"same folder, same port", true, KORVEL_FAKE_SERVICE_PORT},
      {"same folder, another port", true, 0},
      {"another folder, same port", false, KORVEL_FAKE_SERVICE_PORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    korvel::testing::TempDir dir;
    const auto first_dir = dir.path() / "first";
    const auto second_dir = c.same_folder ? first_dir : dir.path() / "second";
    auto first = start_fake(first_dir, dir.path() / "first.txt");
    if (HasFailure()) return;
    const std::string ca = read_file(first_dir / "ca.crt");
    const std::string certificate = read_file(first_dir / "server.crt");
    ASSERT_FALSE(ca.empty());

    const auto second_out = dir.path() / "second.txt";
    Subprocess second({fake_program().string(), second_dir.string(), std::to_string(c.port)}, {}, second_out);
    EXPECT_EQ(second.wait_for(std::chrono::seconds(20)), 1) << read_file(second_out);
    second.kill();
    EXPECT_TRUE(read_file(first_dir / "ca.crt") == ca) << "the CA was made anew";
    EXPECT_TRUE(read_file(first_dir / "server.crt") == certificate) << "the certificate was made anew";
    if (!c.same_folder) {
      EXPECT_FALSE(std::filesystem::exists(second_dir / "ca.crt")) << "made before the port was checked";
    }

    // A client of the first fake, trusting the CA that its folder holds now.
    auto response = client_of(first_dir)->Get("/");
    EXPECT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response ? response->status : 0, 404);
  }
}

// Every request is printed as it comes, the update check's GET as well as the service's POSTs.
TEST(FakeServiceProgram, PrintsEveryRequest) {
  korvel::testing::TempDir dir;
  const auto output = dir.path() / "fake.txt";
  auto fake = start_fake(dir.path() / "fake", output);
  if (HasFailure()) return;
  auto client = client_of(dir.path() / "fake");
  auto update = client->Get("/companion-app/update?version=1.0.0");
  EXPECT_EQ(update ? update->status : 0, 404);
  auto ping = client->Post("/useractivitypings", R"({"deviceToken":"d"})", "application/json");
  EXPECT_EQ(ping ? ping->status : 0, 200);
  const std::string printed = korvel::testing::wait_for_output(
      output, [](const std::string& s) { return contains(s, "POST /useractivitypings"); });
  EXPECT_TRUE(contains(printed, "GET /companion-app/update\n")) << printed;
  EXPECT_TRUE(contains(printed, "POST /useractivitypings {\"deviceToken\":\"d\"}\n")) << printed;
}

}  // namespace
}  // namespace korvel
