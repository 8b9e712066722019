// HTTPS through the libcurl transport: against a loopback TLS server whose certificate is made
// here, trusted only through the transport's test CA setting, and through a loopback proxy.

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include "http_client/transport.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;

// A certificate authority and a server certificate for 127.0.0.1 signed by it.
bool make_certificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  const std::string script =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt -days 2 -subj '/CN=Korvel Test CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
      "extendedKeyUsage=serverAuth\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
      "-extfile ext.cnf";
  return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

TEST(TransportLinux, HttpsWithATrustedTestAuthority) {
  testing::TempDir dir;
  ASSERT_TRUE(make_certificates(dir.path()));
  httplib::SSLServer server((dir.path() / "server.crt").c_str(), (dir.path() / "server.key").c_str());
  ASSERT_TRUE(server.is_valid());
  server.Post("/useractivitypings", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(R"({"echo":)" + std::to_string(request.body.size()) + "}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/useractivitypings";
  const HttpHeader headers[] = {{"Content-Type", "application/json"}};

  auto built = make_http_transport(TransportSettings{2s, 5s, {}, (dir.path() / "ca.crt").string()});
  ASSERT_TRUE(built.ok());
  std::unique_ptr<HttpTransport> trusting = std::move(built).value();
  TransportResult ok = trusting->post(url, headers, "{}");
  ASSERT_TRUE(ok.ok()) << ok.error().description;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"echo":2})");
  EXPECT_EQ(ok->content_type, "application/json");

  // Without the test authority the certificate is untrusted: verification is never skipped.
  auto system_trust = make_http_transport(TransportSettings{2s, 5s, {}, {}});
  ASSERT_TRUE(system_trust.ok());
  TransportResult refused = system_trust.value()->post(url, headers, "{}");
  trusting.reset();  // closes its pooled connection, so the server's stop need not wait for it
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_connect);
  EXPECT_FALSE(refused.error().is_timeout);

  server.stop();
  serving.join();
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(TransportLinux, TlsFailureBehindAProxyIsASendFailureNotABodyFailure) {
  // libcurl takes the system's proxy from the environment. This one opens the tunnel with
  // "200 Connection established" and closes it, so the handshake through it fails.
  test::LoopbackHttpServer proxy;
  const std::string origin = "127.0.0.1:" + std::to_string(proxy.port());
  proxy.on(origin, test::ScriptedResponse::tunnel_then_close());
  ScopedEnv https_proxy("https_proxy", proxy.base_url().c_str());
  ScopedEnv upper_https_proxy("HTTPS_PROXY", nullptr);
  ScopedEnv all_proxy("ALL_PROXY", nullptr);
  ScopedEnv lower_all_proxy("all_proxy", nullptr);
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv upper_no_proxy("NO_PROXY", nullptr);

  auto transport = make_http_transport(TransportSettings{2s, 5s, {}, {}});
  ASSERT_TRUE(transport.ok());
  const HttpHeader headers[] = {{"Content-Type", "application/json"}};
  TransportResult result = transport.value()->post("https://" + origin + "/useractivitypings", headers, "{}");
  ASSERT_FALSE(result.ok()) << "status " << result->status << ", body error "
                            << (result->body_error ? result->body_error->description : "none");
  EXPECT_TRUE(result.error().is_connect) << result.error().description;
  EXPECT_FALSE(result.error().is_timeout);
  EXPECT_TRUE(result.error().description.starts_with("error sending request for url (https://" + origin))
      << result.error().description;
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);  // the tunnel only: nothing went out in the clear
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, origin);
}

}  // namespace
}  // namespace korvel
