// The real transport of this platform (libcurl or WinHTTP) against a loopback server.

#include "http_client/transport.hpp"

#include "config/app_context.hpp"
#include "support/loopback_http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using test::LoopbackHttpServer;
using test::ScriptedResponse;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

const HttpHeader kJson[] = {{"Content-Type", "application/json"}};
// The transports measure their bounds on clocks of their own.
constexpr auto kClockSlack = 50ms;

std::unique_ptr<HttpTransport> short_transport() {
  auto built = make_http_transport(TransportSettings{300ms, 1000ms, {}, {}});
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

TEST(Transport, SendsThePostWithTheProductHeadersAndNoOthersOfItsOwn) {
  LoopbackHttpServer server;
  server.on("/p?q=1", ScriptedResponse::with_body(200, "OK", "text/plain; charset=latin1", "abc"));
  auto transport = short_transport();
  TransportResult result = transport->post(server.base_url() + "/p?q=1", kJson, R"({"k":"v"})");
  ASSERT_TRUE(result.ok()) << result.error().description;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->content_type, "text/plain; charset=latin1");
  EXPECT_EQ(result->body, "abc");
  EXPECT_FALSE(result->body_error.has_value());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const test::RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/p?q=1");
  EXPECT_EQ(request.body, R"({"k":"v"})");
  EXPECT_EQ(request.header("user-agent"), user_agent());
  EXPECT_EQ(request.header("user-agent"), "Korvel-Companion/1.2.1");
  EXPECT_EQ(request.header("accept"), "*/*");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_FALSE(request.header("accept-encoding").has_value());
  EXPECT_FALSE(request.header("expect").has_value());
}

TEST(Transport, DoesNotFollowRedirects) {
  for (int status : {301, 302, 303, 307, 308}) {
    LoopbackHttpServer server;
    server.on("/a", ScriptedResponse::redirect(status, "Moved", server.base_url() + "/b"));
    server.on("/b", ScriptedResponse::json(200, "OK", "{}"));
    auto transport = short_transport();
    TransportResult result = transport->post(server.base_url() + "/a", kJson, "{\"deviceToken\":\"t\"}");
    ASSERT_TRUE(result.ok()) << status;
    EXPECT_EQ(result->status, status);
    ASSERT_EQ(server.requests().size(), 1u) << status;
    EXPECT_EQ(server.requests()[0].target, "/a");
  }
}

TEST(Transport, ReusesItsConnectionForLaterRequests) {
  LoopbackHttpServer server;
  server.on("/x", ScriptedResponse::json(200, "OK", "{}"));
  auto transport = short_transport();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(transport->post(server.base_url() + "/x", kJson, "{}").ok());
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(Transport, ServesConcurrentRequestsFromOneInstance) {
  LoopbackHttpServer server;
  server.on("/x", ScriptedResponse::json(200, "OK", "{\"ok\":true}"));
  auto transport = short_transport();
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  std::vector<int> successes(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        TransportResult result =
            transport->post(server.base_url() + "/x", kJson, "{\"n\":" + std::to_string(t * kEach + i) + "}");
        if (result.ok() && result->status == 200 && result->body == "{\"ok\":true}") ++successes[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(successes[t], kEach) << t;
  std::set<std::string> bodies;
  for (const auto& request : server.requests()) bodies.insert(request.body);
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_LE(server.connections(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Transport, ClosedPortIsAConnectFailure) {
  auto transport = short_transport();
  TransportResult result =
      transport->post("http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/x", kJson, "{}");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_connect);
  EXPECT_FALSE(result.error().is_timeout);
  EXPECT_TRUE(result.error().is_request);
  EXPECT_FALSE(result.error().description.empty());
  EXPECT_TRUE(result.error().source.has_value());
}

TEST(Transport, SilentServerRunsIntoTheWholeRequestTimeOut) {
  LoopbackHttpServer server;
  server.on("/x", ScriptedResponse::silent());
  auto transport = short_transport();
  TransportResult result = transport->post(server.base_url() + "/x", kJson, "{}");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_timeout) << result.error().description;
  EXPECT_FALSE(result.error().is_connect);
  EXPECT_TRUE(result.error().is_request);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Transport, StalledBodyIsABodyFailureAfterTheStatus) {
  LoopbackHttpServer server;
  server.on("/x", ScriptedResponse::stall_body("{\"venueStatuses\":["));
  auto transport = short_transport();
  TransportResult result = transport->post(server.base_url() + "/x", kJson, "{}");
  ASSERT_TRUE(result.ok()) << result.error().description;
  EXPECT_EQ(result->status, 200);
  ASSERT_TRUE(result->body_error.has_value());
  EXPECT_TRUE(result->body_error->is_timeout) << result->body_error->description;
  EXPECT_FALSE(result->body_error->description.empty());
}

// The two bounds are the transport's own: WinHTTP's per-phase time-outs would let either case
// run on for as long as the server keeps it going.
TEST(Transport, HandshakeThatNeverCompletesRunsIntoTheConnectTimeOut) {
  // Accepts the TCP connection, then waits for an HTTP head that a TLS client never sends.
  LoopbackHttpServer server;
  auto built = make_http_transport(TransportSettings{1s, 8s, {}, {}});
  ASSERT_TRUE(built.ok());
  const auto started = Clock::now();
  TransportResult result =
      built.value()->post("https://127.0.0.1:" + std::to_string(server.port()) + "/x", kJson, "{}");
  const auto took = Clock::now() - started;
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_connect) << result.error().description;
  EXPECT_TRUE(result.error().is_timeout) << result.error().description;
  EXPECT_TRUE(result.error().is_request);
  EXPECT_GE(took, 1s - kClockSlack);
  EXPECT_LT(took, 5s);  // the connect bound, well before the whole one
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_TRUE(server.requests().empty());
}

TEST(Transport, TricklingBodyRunsIntoTheWholeRequestTimeOut) {
  // A byte every 100 ms never leaves the connection idle; the whole body would take 10 s.
  LoopbackHttpServer server;
  server.on("/x", ScriptedResponse::trickle(std::string(100, 'x'), 100ms));
  auto built = make_http_transport(TransportSettings{1s, 2s, {}, {}});
  ASSERT_TRUE(built.ok());
  const auto started = Clock::now();
  TransportResult result = built.value()->post(server.base_url() + "/x", kJson, "{}");
  const auto took = Clock::now() - started;
  ASSERT_TRUE(result.ok()) << result.error().description;
  EXPECT_EQ(result->status, 200);
  ASSERT_TRUE(result->body_error.has_value());
  EXPECT_TRUE(result->body_error->is_timeout) << result->body_error->description;
  EXPECT_FALSE(result->body_error->is_connect);
  EXPECT_LT(result->body.size(), 100u);
  EXPECT_GE(took, 2s - kClockSlack);
  EXPECT_LT(took, 6s);
}

TEST(Transport, UnusableUrlIsNotARequestFailure) {
  auto transport = short_transport();
  for (const char* url : {"ftp://127.0.0.1/x", "not a url"}) {
    TransportResult result = transport->post(url, kJson, "{}");
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_FALSE(result.error().is_request) << url;
    EXPECT_FALSE(result.error().is_connect) << url;
  }
}

TEST(Transport, SharedClientIsBuiltOnceForConcurrentFirstCallers) {
  std::vector<std::thread> threads;
  std::vector<HttpTransport*> seen(8, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &shared_http_client(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (HttpTransport* transport : seen) EXPECT_EQ(transport, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
}  // namespace korvel
