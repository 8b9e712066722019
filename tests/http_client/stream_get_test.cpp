// The streaming GET through the platform's own HTTP stack (libcurl here, WinHTTP under Wine)
// against the loopback server.

#include "http_client/stream_get.hpp"

#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttpServer;
using test::ScopedEnv;
using test::ScriptedResponse;

// Records what the two callbacks of get saw: the head, if one arrived, the total body bytes, and
// how many times the chunk callback ran.
struct Collected {
  std::optional<StreamHead> head;
  std::size_t bytes = 0;
  int chunks = 0;
};

// Runs stream_get with one Accept header; the head callback stores the head and returns false when
// stop_at_head is set, which makes stream_get end before the body, while the chunk callback always
// returns true to keep reading.
Result<StreamOutcome, TransportError> get(const std::string& url, Collected& into, StreamGetOptions options = {},
                                          bool stop_at_head = false) {
  const std::vector<HttpHeader> headers = {{"Accept", "application/octet-stream"}};
  return stream_get(
      url, headers, options,
      [&](const StreamHead& head) {
        into.head = head;
        return !stop_at_head;
      },
      [&](std::string_view chunk) {
        into.bytes += chunk.size();
        ++into.chunks;
        return true;
      });
}

// Both responses carry the same 300000 bytes, so any difference in what the callbacks see comes
// from how the length is framed.
TEST(StreamGet, BodiesWithAndWithoutALength) {
  LoopbackHttpServer server;
  server.on("/sized", ScriptedResponse::stream(300'000, false));
  server.on("/chunked", ScriptedResponse::stream(300'000, true));
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    Collected got;
    auto result = get(server.base_url() + (chunked ? "/chunked" : "/sized"), got);
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_FALSE(result->stopped);
    ASSERT_TRUE(got.head);
    EXPECT_EQ(got.head->status, 200);
    EXPECT_EQ(got.bytes, 300'000u);
    // More than one chunk call shows that the body reaches the caller in pieces rather than in one
    // block at the end.
    EXPECT_GT(got.chunks, 1);
    if (chunked) {
      // A chunked response carries no content-length, so the head reports none at all rather than
      // an empty value.
      EXPECT_FALSE(got.head->header("content-length"));
    } else {
      EXPECT_EQ(got.head->header("content-length"), "300000");
    }
  }
  // The caller's Accept replaces the default one.
  const auto requests = server.requests();
  // Both requests from the loop sent the caller's Accept; the last one is checked.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("Accept"), "application/octet-stream");
}

// A 404 for an unregistered path is still a successful exchange whose head carries the status, not
// a TransportError.
TEST(StreamGet, AnErrorStatusIsTheAnswerAndTheHeadCanStopTheReading) {
  LoopbackHttpServer server;
  server.on("/big", ScriptedResponse::stream(20'000'000, false));
  Collected missing;
  auto result = get(server.base_url() + "/nothing-here", missing);
  ASSERT_TRUE(result.ok()) << result.error().description;
  EXPECT_EQ(result->head.status, 404);

  Collected stopped;
  // With stop_at_head set, the head callback returns false; the outcome is marked stopped and none
  // of the 20000000 bytes reach the chunk callback.
  auto stop = get(server.base_url() + "/big", stopped, {}, true);
  ASSERT_TRUE(stop.ok()) << stop.error().description;
  EXPECT_TRUE(stop->stopped);
  EXPECT_EQ(stopped.bytes, 0u);
}

TEST(StreamGet, ARedirectToPlainHttpIsRefused) {
  LoopbackHttpServer server;
  server.on("/pkg", ScriptedResponse::stream(1000, false));
  // The target is the loopback server's own http address, so following the 302 would leave https.
  server.on("/moved", ScriptedResponse::redirect(302, "Found", server.base_url() + "/pkg"));
  Collected got;
  auto result = get(server.base_url() + "/moved", got);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().description.find("redirect to a non-https address refused: " + server.base_url() + "/pkg"),
            std::string::npos)
      << result.error().description;
  // The 302 response's head never reaches the head callback: the refusal comes before anything is
  // handed to the caller.
  EXPECT_FALSE(got.head);
  EXPECT_EQ(server.requests().size(), 1u);  // the target was never asked
}

TEST(StreamGet, AStalledBodyEndsAfterTheIdleTime) {
  LoopbackHttpServer server;
  server.on("/stall", ScriptedResponse::stall_body("{\"partial\":"));
  StreamGetOptions options;
  // With a 1 s idle bound the stalled body should end long before the 20 s limit checked below,
  // which only leaves room for a slow machine.
  options.idle_timeout = 1s;
  Collected got;
  const auto start = std::chrono::steady_clock::now();
  auto result = get(server.base_url() + "/stall", got, options);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_timeout) << result.error().description;
  EXPECT_LT(took, 20s);
}

TEST(StreamGet, ABodyThatNeverStallsEndsAtTheWholeBound) {
  LoopbackHttpServer server;
  // Sixty bytes, one every 100 ms: always well within the idle time, six seconds in all.
  server.on("/trickle", ScriptedResponse::trickle(std::string(60, 'k'), 100ms));
  StreamGetOptions options;
  options.idle_timeout = 10s;
  // One byte every 100 ms never reaches the 10 s idle bound, so only the 2 s whole bound can end
  // the 6 s body.
  options.total_timeout = 2s;
  Collected got;
  const auto start = std::chrono::steady_clock::now();
  auto result = get(server.base_url() + "/trickle", got, options);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_timeout) << result.error().description;
  ASSERT_TRUE(got.head);
  // The head arrived, but fewer than all 60 bytes did: the exchange was cut off in the body.
  EXPECT_LT(got.bytes, 60u);
  EXPECT_LT(took, 5s);
}

// Each case resolves a Location against the current address: an absolute one is kept as written,
// scheme case included; "//host" takes the current scheme and drops the current port; "/path"
// keeps host and port but drops the query; "next" replaces the last path segment ("/d/pkg" becomes
// "/d/next", an empty path gives "/next"); "?y=2" replaces only the query; a fragment is dropped.
TEST(StreamGet, RedirectTargetsAreReadAgainstTheCurrentAddress) {
  struct Case {
    const char* base;
    const char* location;
    const char* expected;
  };
  const Case cases[] = {
      {"https://a.test/d/pkg?x=1", "https://b.test:8443/p", "https://b.test:8443/p"},
      {"https://a.test/d/pkg", "HTTP://b.test/p", "HTTP://b.test/p"},
      {"https://a.test:8443/d/pkg", "//b.test/p?q", "https://b.test/p?q"},
      {"https://a.test:8443/d/pkg?x=1", "/other", "https://a.test:8443/other"},
      {"https://a.test/d/pkg?x=1", "next", "https://a.test/d/next"},
      {"https://a.test", "next", "https://a.test/next"},
      {"https://a.test/d/pkg?x=1", "?y=2", "https://a.test/d/pkg?y=2"},
      {"https://a.test/d/pkg", "/p#part", "https://a.test/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.location);
    EXPECT_EQ(redirect_target(c.base, c.location), c.expected);
  }
}

// Each address of a redirect chain goes through the proxy the environment names for its own host,
// as libcurl decides it. Needs an HTTPS origin (tests/support/with_tls_origin.sh): on Windows only
// WinHTTP's own trust applies, so the origin's authority must be in the system's.
TEST(StreamGetThroughTls, EachRedirectTakesTheProxyOfItsOwnHost) {
  const char* origin_port = std::getenv("KORVEL_TLS_ORIGIN_PORT");
  // Without the origin's port in the environment the test is skipped rather than failed.
  if (origin_port == nullptr) GTEST_SKIP() << "runs beside an HTTPS origin (with_tls_origin.sh)";
  const auto port = static_cast<std::uint16_t>(std::atoi(origin_port));
  const std::string first = "localhost:" + std::to_string(port);
  const std::string second = "127.0.0.1:" + std::to_string(port);
  // The first request goes to the origin as localhost, whose /redirect answer points to the same
  // origin as 127.0.0.1.
  const std::string url = "https://" + first + "/redirect?to=https://" + second + "/pkg";
  struct Case {
    const char* no_proxy;
    std::set<std::string> through_proxy;
  };
  const Case cases[] = {
      {"127.0.0.1", {first}},
      {"localhost", {second}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("no_proxy=") + c.no_proxy);
    LoopbackHttpServer proxy;
    // The proxy's routes are keyed by the CONNECT target, and both hosts tunnel to the same origin
    // port.
    proxy.on(first, ScriptedResponse::tunnel_to(port));
    proxy.on(second, ScriptedResponse::tunnel_to(port));
    const test::NoProxyVariables cleared;
    // The proxy under a third name for the same address: Wine's WinHTTP takes a proxy whose host
    // name is the target's (whatever the ports) for no proxy at all.
    ScopedEnv set_proxy("https_proxy", "http://127.1:" + std::to_string(proxy.port()));
    ScopedEnv set_no_proxy("no_proxy", c.no_proxy);
    StreamGetOptions options;
    options.connect_timeout = 10s;
    options.idle_timeout = 10s;
    // The origin's CA is optional here; without it the origin must be trusted by the system.
    if (const char* ca = std::getenv("KORVEL_TLS_ORIGIN_CA")) options.ca_file = ca;
    Collected got;
    auto result = get(url, got, options);
    ASSERT_TRUE(result.ok()) << result.error().description;
    ASSERT_TRUE(got.head);
    EXPECT_EQ(got.head->status, 200);
    EXPECT_EQ(got.bytes, 7u);  // "package"
    std::set<std::string> connects;
    // Every request the proxy saw must be a CONNECT; the set keeps the tunnelled hosts, whatever
    // their order.
    for (const auto& request : proxy.requests()) {
      EXPECT_EQ(request.method, "CONNECT");
      connects.insert(request.target);
    }
    EXPECT_EQ(connects, c.through_proxy);
  }
}

}  // namespace
}  // namespace korvel
