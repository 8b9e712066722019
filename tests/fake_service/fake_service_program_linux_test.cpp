// The fake service's own program beside a running twin: the clients of the first one trust the CA
// in its folder, so a second one must leave that folder alone.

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
    const auto first_out = dir.path() / "first.txt";
    Subprocess first({fake_program().string(), first_dir.string(), std::to_string(KORVEL_FAKE_SERVICE_PORT)}, {},
                     first_out);
    ASSERT_TRUE(first.started());
    const std::string started = korvel::testing::wait_for_output(
        first_out, [](const std::string& s) { return s.find("fake service on") != std::string::npos; });
    ASSERT_NE(started.find("fake service on"), std::string::npos) << started;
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
    httplib::SSLClient client("127.0.0.1", KORVEL_FAKE_SERVICE_PORT);
    client.set_ca_cert_path((first_dir / "ca.crt").c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(std::chrono::seconds(10));
    auto response = client.Get("/");
    EXPECT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response ? response->status : 0, 404);
  }
}

}  // namespace
}  // namespace korvel
