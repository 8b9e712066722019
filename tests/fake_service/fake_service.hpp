#pragma once
// A loopback stand-in for the Korvel service: its four endpoints over TLS, with a little state so
// the real program can be driven through sign-in, enrollment, pings and deauthorization.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace korvel::fake {

struct Request {
  std::string method;
  std::string path;
  std::string body;
};

class FakeService {
 public:
  // Serves HTTPS on 127.0.0.1:`port` with the certificate and key in `dir` (see make_certificates).
  FakeService(const std::filesystem::path& dir, int port);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  bool running() const;

  // Pings carrying this device token are answered 410 with `code`.
  void revoke(const std::string& device_token, const std::string& code = "device_revoked");
  // Whether pings report the user on site at "Berlin HQ".
  void set_on_site(bool on_site);

  // Called for every request as it arrives, on one of the serving threads, before it is answered:
  // a ping's observer may still revoke the token it carries.
  void set_observer(std::function<void(const Request&)> observer);

  std::vector<Request> requests() const;
  // Waits until a request satisfies `match`; false on time-out.
  bool wait_for(const std::function<bool(const Request&)>& match, int timeout_ms = 20000) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A CA ("ca.crt") and a server certificate ("server.crt", "server.key") for app.localhost,
// localhost and 127.0.0.1 in `dir`, made with the openssl command. Also "bundle.crt": the CA
// followed by the system's bundle, and "hosts", for a private mount namespace.
bool make_certificates(const std::filesystem::path& dir);

// The shell command that runs `command` where the test CA is trusted and app.localhost resolves:
// a private mount namespace with the bundle and hosts file of `dir` (needs root).
std::string in_test_namespace(const std::filesystem::path& dir, const std::string& command);

}  // namespace korvel::fake
