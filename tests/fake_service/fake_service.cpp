#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include "fake_service/fake_service.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <sys/socket.h>

namespace korvel::fake {

// Shared by the public methods and the handler threads; mutex guards requests, revoked, on_site,
// next_device and observer.
struct FakeService::Impl {
  httplib::SSLServer server;
  std::thread serving;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Request> requests;
  // Device token to the error code sent back in a 410 body; revoking the same token again replaces
  // its code.
  std::map<std::string, std::string> revoked;
  bool on_site = true;
  // Shared by enroll and legacyTokenExchange, so the first token either one issues is
  // "device-token-1", the next "device-token-2", and so on.
  int next_device = 1;
  std::function<void(const Request&)> observer;

  Impl(const std::filesystem::path& dir)
      : server((dir / "server.crt").c_str(), (dir / "server.key").c_str()) {}

  void record(const httplib::Request& request) {
    Request copy{request.method, request.path, request.body};
    // The observer is copied under the lock and called after it is released: std::mutex is not
    // recursive, so an observer that calls revoke or requests would deadlock if it ran inside the
    // lock.
    std::function<void(const Request&)> notify;
    {
      std::lock_guard lock(mutex);
      requests.push_back(copy);
      notify = observer;
      // Notified while the request is already in the vector, so the predicate in wait_for sees it
      // when it wakes.
      changed.notify_all();
    }
    if (notify) notify(copy);
  }

  static void json(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json; charset=utf-8");
  }

  void routes() {
    server.Post("/useractivitypings", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      // With exceptions off, a body that is not JSON parses to a discarded value, which contains
      // no key, so such a ping gets the 200 answer.
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      // One lock covers both the revoked lookup and the read of on_site, so a ping sees one
      // consistent state.
      std::lock_guard lock(mutex);
      if (body.contains("deviceToken")) {
        auto it = revoked.find(body["deviceToken"].get<std::string>());
        if (it != revoked.end()) return json(response, 410, {{"error", it->second}});
      }
      json(response, 200,
           {{"mobileBackgroundTaskExecutionTime", nullptr},
            {"venueStatuses", {{{"venueId", 7}, {"venueName", "Berlin HQ"}, {"isOnSite", on_site}}}}});
    });
    server.Post("/companion-app/settings", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      json(response, 200, {{"isDeviceReportingEnabled", false}});
    });
    server.Post("/companion-app/enroll", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      // Incremented under the lock so two enrollments arriving on different threads never get the
      // same token.
      std::lock_guard lock(mutex);
      json(response, 200, {{"deviceToken", "device-token-" + std::to_string(next_device++)}});
    });
    server.Post("/companion-app/legacyTokenExchange",
                [this](const httplib::Request& request, httplib::Response& response) {
                  record(request);
                  std::lock_guard lock(mutex);
                  json(response, 200, {{"deviceToken", "device-token-" + std::to_string(next_device++)}});
                });
    // Whatever else comes (the update check, say) is seen too, and answered as the library would.
    const auto unknown = [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      response.status = 404;
    };
    // These catch-alls are registered after the specific routes, so the specific ones are tried
    // first; they cover only GET and POST.
    server.Get(".*", unknown);
    server.Post(".*", unknown);
  }
};

FakeService::FakeService(const std::filesystem::path& dir, int port) : impl_(std::make_unique<Impl>(dir)) {
  // With an unusable certificate or key there is no listening thread, and running() stays false.
  if (!impl_->server.is_valid()) return;
  impl_->routes();
  // Not the library's default SO_REUSEPORT: a second fake (a run left over, or one beside it) on
  // the same port would share its connections, and the program would see a certificate from
  // another test CA now and then. Binding fails instead.
  impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // A port that is already bound makes the constructor return early with running() false, and the
  // destructor's joinable check then skips the join.
  if (!impl_->server.bind_to_port("127.0.0.1", port)) return;
  impl_->serving = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::yield();
}

FakeService::~FakeService() {
  impl_->server.stop();
  if (impl_->serving.joinable()) impl_->serving.join();
}

bool FakeService::running() const { return impl_->server.is_running(); }

void FakeService::revoke(const std::string& device_token, const std::string& code) {
  std::lock_guard lock(impl_->mutex);
  impl_->revoked[device_token] = code;
}

void FakeService::set_on_site(bool on_site) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_site = on_site;
}

void FakeService::set_observer(std::function<void(const Request&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

std::vector<Request> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// The predicate scans every recorded request, including those that came before the call, so an
// earlier match returns true at once; on time-out the predicate's last result is returned.
bool FakeService::wait_for(const std::function<bool(const Request&)>& match, int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& request : impl_->requests) {
      if (match(request)) return true;
    }
    return false;
  });
}

bool make_certificates(const std::filesystem::path& dir) {
  // The CA's key, which makes both signatures of the chain, is RSA: Wine's crypt32 rejects a P-256
  // ECDSA signature whose r or s starts with a zero byte (about one signature in 128), and the
  // Windows program under Wine would then distrust the chain.
  const std::string script =
      "cd '" + dir.string() + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt "
      "-days 2 -subj '/CN=Korvel Fake Service CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=app.localhost' && "
      "printf 'subjectAltName=DNS:app.localhost,DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
      "extendedKeyUsage=serverAuth\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
      "-extfile ext.cnf && "
      "cat ca.crt /etc/ssl/certs/ca-certificates.crt > bundle.crt && "
      "printf '127.0.0.1 localhost app.localhost\\n::1 localhost\\n' > hosts";
  // The steps are joined with &&, so the first failing step ends the script; all output is
  // discarded, and only a zero exit status counts as success.
  return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

// unshare -m gives the command its own mount namespace, so the bind mounts over /etc/hosts and the
// system CA bundle are seen only there, and exec lets the command replace the shell.
std::string in_test_namespace(const std::filesystem::path& dir, const std::string& command) {
  const std::string d = dir.string();
  return "unshare -m sh -c 'mount --bind \"" + d + "/hosts\" /etc/hosts && mount --bind \"" + d +
         "/bundle.crt\" /etc/ssl/certs/ca-certificates.crt && exec " + command + "'";
}

}  // namespace korvel::fake
