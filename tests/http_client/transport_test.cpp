// The real transport of this platform (libcurl or WinHTTP) against a loopback server.

#include "http_client/transport.hpp"

#include "config/app_context.hpp"
#include "http_client/stream_get.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace korvel {
namespace {

using test::LoopbackHttpServer;
using test::ScopedEnv;
using test::ScriptedResponse;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// The Content-Type header shared by every POST below.
const HttpHeader kJson[] = {{"Content-Type", "application/json"}};
// The transports measure their bounds on clocks of their own.
constexpr auto kClockSlack = 50ms;

// Builds a transport with a 300 ms connect bound and a 1 s whole-request bound, as the timing
// tests below read the first two settings.
std::unique_ptr<HttpTransport> short_transport() {
  auto built = make_http_transport(TransportSettings{300ms, 1000ms, {}, {}});
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

TEST(Transport, SendsThePostWithTheProductHeadersAndNoOthersOfItsOwn) {
  LoopbackHttpServer server;
  // The route is keyed by path and query together, so the query must reach the server unchanged.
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
  // The User-Agent must both match user_agent() and have the fixed product value.
  EXPECT_EQ(request.header("user-agent"), user_agent());
  EXPECT_EQ(request.header("user-agent"), "Korvel-Companion/1.2.1");
  EXPECT_EQ(request.header("accept"), "*/*");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_FALSE(request.header("accept-encoding").has_value());
  EXPECT_FALSE(request.header("expect").has_value());
}

// Each redirect status comes back as the answer itself, and only /a is ever requested.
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
  // Three requests over one TCP connection show that the connection is kept and reused.
  EXPECT_EQ(server.connections(), 1u);
}

// Eight threads share one transport, five posts each; every body carries t*kEach+i, a number from
// 0 to 39, so 40 distinct bodies on the server prove that each post arrived exactly once.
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
  // Pooling across threads is allowed but not required, so only the upper bound of one connection
  // per request is checked.
  EXPECT_LE(server.connections(), static_cast<std::size_t>(kThreads * kEach));
}

// Nothing listens on the port: the error is a connect failure that is not a timeout, and it
// carries a description and a source.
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

// The server records the request but never answers; the 1 s whole bound ends it, and since the
// connection was made it is not a connect failure.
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

// Once the status has arrived, a failure while reading the body goes into body_error and the
// result itself stays ok.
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
  // The loopback server speaks plain HTTP, so an https request never completes its handshake; the
  // connect bound is 1 s and the whole bound 8 s.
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
  // At least the 1 s connect bound, less the clock slack, and under 5 s, so the 8 s whole bound
  // was not what ended it.
  EXPECT_GE(took, 1s - kClockSlack);
  EXPECT_LT(took, 5s);  // the connect bound, well before the whole one
  // The TCP connection was accepted, but no HTTP request ever reached the server.
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_TRUE(server.requests().empty());
}

TEST(Transport, TricklingBodyRunsIntoTheWholeRequestTimeOut) {
  // A byte every 100 ms never leaves the connection idle; the whole body would take 10 s.
  LoopbackHttpServer server;
  server.on("/x", ScriptedResponse::trickle(std::string(100, 'x'), 100ms));
  // The whole bound of 2 s cuts off the 10 s trickle while the 1 s connect bound has long been
  // met.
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
  // The end falls at the 2 s whole bound (less the clock slack) and well before the 10 s a
  // complete body would take.
  EXPECT_GE(took, 2s - kClockSlack);
  EXPECT_LT(took, 6s);
}

// An abort raised from another thread ends the exchange at once, whatever it waits for, and
// closes its connection; one raised before the start ends it before any wait.
TEST(Transport, AnAbortEndsTheExchangeAtOnceAndDropsTheConnection) {
  struct Case {
    const char* name;
    ScriptedResponse response;
  };
  const Case cases[] = {
      {"waiting for the head", ScriptedResponse::silent()},
      {"waiting for the body", ScriptedResponse::stall_body("{\"a\":")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.on("/p", c.response);
    // The 3 s whole bound is the only time-out that could end the exchange; ending within 1 s of
    // the abort shows the abort did it.
    auto built = make_http_transport(TransportSettings{10s, 3s, {}, {}});
    ASSERT_TRUE(built.ok());
    RequestAbort abort;
    Clock::time_point raised;
    // The raiser waits, for at most 10 s, until the server has the request, then 200 ms more so
    // that the transport is already waiting when the abort is raised.
    std::thread raiser([&] {
      const auto give_up = Clock::now() + 10s;
      while (server.requests().empty() && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(200ms);
      raised = Clock::now();
      abort.raise();
    });
    TransportResult result = (*built)->post_abortable(server.base_url() + "/p", kJson, "{}", abort);
    const auto ended = Clock::now();
    raiser.join();
    ASSERT_FALSE(result.ok()) << "answered " << result->status << " after "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(ended - raised).count()
                              << " ms from the abort, body failure: "
                              << (result->body_error ? result->body_error->description : "none");
    // A cancelled exchange is reported as a send failure for the URL with the reason "request
    // cancelled", not as a timeout.
    EXPECT_EQ(result.error().description,
              "error sending request for url (" + server.base_url() + "/p): request cancelled");
    EXPECT_FALSE(result.error().is_timeout);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_LT(ended - raised, 1s);
#ifdef _WIN32
    // Wine's WinHTTP keeps the socket of a closed request until the receive it still has under way
    // gives up, at the whole-request time-out; the exchange itself has ended at once all the same.
    const auto dropped_by = ended + 4s;
#else
    // The deadline by which the server must have seen the aborted connection end.
    const auto dropped_by = ended + 1s;
#endif
    while (server.ended_connections() == 0 && Clock::now() < dropped_by) std::this_thread::sleep_for(10ms);
    // Exactly one connection has ended: the aborted exchange's own.
    EXPECT_EQ(server.ended_connections(), 1u);
  }

  // An abort raised before the call returns at once with "request cancelled" as the source, well
  // below the 1 s whole bound the silent server would otherwise run into.
  LoopbackHttpServer server;
  server.on("/p", ScriptedResponse::silent());
  auto transport = short_transport();
  RequestAbort abort;
  abort.raise();
  const auto start = Clock::now();
  TransportResult result = transport->post_abortable(server.base_url() + "/p", kJson, "{}", abort);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().source, "request cancelled");
  EXPECT_LT(Clock::now() - start, 500ms);
}

// A request abandoned before it starts sends nothing: not even a connection reaches the server.
// A request sent after it shows that the server had every chance to see the first.
TEST(Transport, AnAbortRaisedBeforeTheStartSendsNothing) {
  LoopbackHttpServer server;
  server.on("/abandoned", ScriptedResponse::json(200, "OK", "{}"));
  server.on("/sent", ScriptedResponse::json(200, "OK", "{}"));
  auto transport = short_transport();
  // Each of three attempts gets its own abort, raised before the call.
  for (int i = 0; i < 3; ++i) {
    RequestAbort abort;
    abort.raise();
    TransportResult abandoned = transport->post_abortable(server.base_url() + "/abandoned", kJson, "{}", abort);
    ASSERT_FALSE(abandoned.ok());
    EXPECT_EQ(abandoned.error().source, "request cancelled");
  }
  // A second transport sends the check request, so the single connection counted below cannot be
  // one that the first transport opened and kept.
  auto other = short_transport();
  TransportResult sent = other->post(server.base_url() + "/sent", kJson, "{}");
  ASSERT_TRUE(sent.ok()) << sent.error().description;
  const auto requests = server.requests();
  std::string targets;
  for (const auto& request : requests) targets += request.target + " ";
  // On failure, the message lists every target the server recorded.
  ASSERT_EQ(requests.size(), 1u) << targets;
  EXPECT_EQ(requests[0].target, "/sent");
  // One connection in all shows that none of the abandoned attempts even connected.
  EXPECT_EQ(server.connections(), 1u);
}

// An unsupported scheme and an unparseable string fail before any request, so neither is_request
// nor is_connect is set.
TEST(Transport, UnusableUrlIsNotARequestFailure) {
  auto transport = short_transport();
  for (const char* url : {"ftp://127.0.0.1/x", "not a url"}) {
    TransportResult result = transport->post(url, kJson, "{}");
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_FALSE(result.error().is_request) << url;
    EXPECT_FALSE(result.error().is_connect) << url;
  }
}

TEST(Transport, KeepsNoCookiesBetweenRequests) {
  LoopbackHttpServer server;
  ScriptedResponse with_cookie = ScriptedResponse::json(200, "OK", "{}");
  // Only /a sets a cookie; if the transport stored it, the next requests would send it back.
  with_cookie.headers.emplace_back("Set-Cookie", "lb=node-7; Path=/");
  server.on("/a", with_cookie);
  server.on("/b", ScriptedResponse::json(200, "OK", "{}"));
  auto transport = short_transport();
  ASSERT_TRUE(transport->post(server.base_url() + "/a", kJson, "{}").ok());
  ASSERT_TRUE(transport->post(server.base_url() + "/b", kJson, "{}").ok());
  ASSERT_TRUE(transport->post(server.base_url() + "/a", kJson, "{}").ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Neither the request after the cookie nor the later one to the same path carries a Cookie
  // header.
  EXPECT_FALSE(requests[1].header("cookie").has_value()) << *requests[1].header("cookie");
  EXPECT_FALSE(requests[2].header("cookie").has_value()) << *requests[2].header("cookie");
}

TEST(Transport, BodyCutShortIsABodyFailure) {
  LoopbackHttpServer server;
  // The connection ends before the body is complete, so the failure is a body failure but not a
  // timeout.
  server.on("/x", ScriptedResponse::cut_short("0123456789", 100));
  auto transport = short_transport();
  TransportResult result = transport->post(server.base_url() + "/x", kJson, "{}");
  ASSERT_TRUE(result.ok()) << result.error().description;
  EXPECT_EQ(result->status, 200);
  ASSERT_TRUE(result->body_error.has_value()) << "body: " << result->body;
  EXPECT_FALSE(result->body_error->is_timeout) << result->body_error->description;
  EXPECT_FALSE(result->body_error->description.empty());
}

TEST(Transport, NonHttpAnswerIsAFailureOfASentRequest) {
  LoopbackHttpServer server;
  // The server answers with a line that is not HTTP: the request was sent, so is_request is set
  // while is_connect is not.
  server.on("/x", ScriptedResponse::raw("SSH-2.0-OpenSSH_9.2\r\n"));
  auto transport = short_transport();
  TransportResult result = transport->post(server.base_url() + "/x", kJson, "{}");
  ASSERT_FALSE(result.ok()) << result->status;
  EXPECT_TRUE(result.error().is_request) << result.error().description;
  EXPECT_FALSE(result.error().is_connect) << result.error().description;
  EXPECT_EQ(server.requests().size(), 1u);
}

// Reading stops at the limit: the server, which would send 256 MiB, gets to write little more than
// the limit and what the sockets' buffers hold before the client hangs up.
TEST(Transport, BodyPastTheLimitFailsAndReadingStops) {
  // A 1 MiB limit against a 256 MiB body, with and without Content-Length.
  constexpr std::size_t kLimit = 1024 * 1024;
  constexpr std::size_t kSent = 256 * 1024 * 1024;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    LoopbackHttpServer server;
    server.on("/x", ScriptedResponse::stream(kSent, chunked));
    TransportSettings settings{1s, 10s, {}, {}};
    settings.max_body_bytes = kLimit;
    auto built = make_http_transport(settings);
    ASSERT_TRUE(built.ok());
    TransportResult result = built.value()->post(server.base_url() + "/x", kJson, "{}");
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result->status, 200);
    ASSERT_TRUE(result->body_error.has_value());
    // The message names the limit in bytes: 1024 * 1024 = 1048576.
    EXPECT_NE(result->body_error->description.find("response body larger than 1048576 bytes"), std::string::npos)
        << result->body_error->description;
    EXPECT_FALSE(result->body_error->is_timeout);
    EXPECT_LE(result->body.size(), kLimit);
    // Far fewer than 256 MiB left the server, showing that the client stopped reading instead of
    // draining the body.
    EXPECT_LT(server.streamed_bytes(), 64 * 1024 * 1024u);
  }
}

// The default limit is 16 MiB, 16777216 bytes; a 20 MiB body fails, while a body of exactly 16 MiB
// is read whole, so the limit itself is allowed.
TEST(Transport, ServiceAnswersAreLimitedToSixteenMebibytes) {
  EXPECT_EQ(TransportSettings{}.max_body_bytes, 16u * 1024 * 1024);
  LoopbackHttpServer server;
  server.on("/big", ScriptedResponse::stream(20 * 1024 * 1024, true));
  server.on("/fits", ScriptedResponse::stream(16 * 1024 * 1024, true));
  auto built = make_http_transport(TransportSettings{1s, 20s, {}, {}});
  ASSERT_TRUE(built.ok());
  TransportResult big = built.value()->post(server.base_url() + "/big", kJson, "{}");
  ASSERT_TRUE(big.ok()) << big.error().description;
  ASSERT_TRUE(big->body_error.has_value());
  EXPECT_NE(big->body_error->description.find("larger than 16777216 bytes"), std::string::npos);
  EXPECT_LE(big->body.size(), 16u * 1024 * 1024);
  TransportResult fits = built.value()->post(server.base_url() + "/fits", kJson, "{}");
  ASSERT_TRUE(fits.ok()) << fits.error().description;
  EXPECT_FALSE(fits->body_error.has_value()) << fits->body_error->description;
  EXPECT_EQ(fits->body.size(), 16u * 1024 * 1024);
}

// The proxy environment variables come first on both targets (WinHTTP alone would read only the
// system's settings), for the service's requests and the update downloads alike.
TEST(Transport, ProxyEnvironmentVariablesApplyToBothBindings) {
  // Each binding sends one request to a URL and returns its failure, or nothing on success.
  struct Binding {
    const char* name;
    std::function<std::optional<TransportError>(const std::string& url)> send;  // the failure, if any
  };
  const Binding bindings[] = {
      {"post",
       [](const std::string& url) -> std::optional<TransportError> {
         auto built = make_http_transport(TransportSettings{3s, 5s, {}, {}});
         // A transport that cannot be built turns into an error with every flag false and no
         // source.
         if (!built.ok()) return TransportError{built.error(), false, false, false, std::nullopt};
         TransportResult result = (*built)->post(url, kJson, "{}");
         if (result.ok()) return std::nullopt;
         return result.error();
       }},
      {"stream_get",
       [](const std::string& url) -> std::optional<TransportError> {
         StreamGetOptions options;
         options.connect_timeout = 3s;
         options.idle_timeout = 5s;
         // No headers and empty callbacks: only whether and where the connection goes matters.
         auto result = stream_get(url, {}, options, {}, {});
         if (result.ok()) return std::nullopt;
         return result.error();
       }},
  };
  for (const Binding& binding : bindings) {
    SCOPED_TRACE(binding.name);
    for (const char* variable : {"https_proxy", "HTTPS_PROXY"}) {
      SCOPED_TRACE(variable);
      LoopbackHttpServer proxy;
      // The proxy answers the tunnel and then closes it, so the request fails; a .invalid host
      // cannot resolve, so a CONNECT reaching the proxy shows that the variable was read.
      proxy.on("proxied.invalid:443", ScriptedResponse::tunnel_then_close());
      const test::NoProxyVariables cleared;
      ScopedEnv set(variable, proxy.base_url());
      const std::optional<TransportError> failure = binding.send("https://proxied.invalid/x");
      ASSERT_TRUE(failure.has_value());
      const auto requests = proxy.requests();
      EXPECT_EQ(requests.size(), 1u) << failure->description << "; connections: " << proxy.connections();
      // Skips the checks that would index an empty list when the proxy saw nothing.
      if (requests.empty()) continue;
      EXPECT_EQ(requests[0].method, "CONNECT");
      EXPECT_EQ(requests[0].target, "proxied.invalid:443");
    }
    for (const char* variable : {"no_proxy", "NO_PROXY"}) {
      SCOPED_TRACE(variable);
      LoopbackHttpServer proxy;
      const test::NoProxyVariables cleared;
      ScopedEnv set_proxy("https_proxy", proxy.base_url());
      ScopedEnv set(variable, "example.com,127.0.0.1");
      const std::optional<TransportError> failure =
          binding.send("https://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/x");
      ASSERT_TRUE(failure.has_value());
      EXPECT_TRUE(failure->is_connect) << failure->description;
      EXPECT_TRUE(proxy.requests().empty());
      EXPECT_EQ(proxy.connections(), 0u);
    }
  }
}

// Reading the cases: lower case wins over upper case, http_proxy has no upper case form, a missing
// port defaults to 1080, credentials are dropped, socks and empty values give no proxy, no_proxy
// matches without regard to case and only on whole labels, "*" matches any host, and a set
// no_proxy hides NO_PROXY entirely.
TEST(ProxyFromEnvironment, ReadsTheVariablesAsLibcurlDoes) {
  using Kind = EnvProxy::Kind;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    Kind kind;
    const char* server;
  };
  const Case cases[] = {
      {"nothing set", {}, "https", "app.example.com", Kind::Unset, ""},
      {"lower case", {{"https_proxy", "http://proxy:3128"}}, "https", "a.b", Kind::Via, "proxy:3128"},
      {"upper case", {{"HTTPS_PROXY", "proxy:3128/"}}, "https", "a.b", Kind::Via, "proxy:3128"},
      {"lower before upper", {{"https_proxy", "one:1"}, {"HTTPS_PROXY", "two:2"}}, "https", "a.b", Kind::Via, "one:1"},
      {"default port", {{"https_proxy", "http://proxy"}}, "https", "a.b", Kind::Via, "proxy:1080"},
      {"credentials dropped", {{"https_proxy", "http://u:p@proxy:8080"}}, "https", "a.b", Kind::Via, "proxy:8080"},
      {"ipv6 proxy", {{"https_proxy", "http://[::1]"}}, "https", "a.b", Kind::Via, "[::1]:1080"},
      {"all_proxy", {{"all_proxy", "p:1"}}, "https", "a.b", Kind::Via, "p:1"},
      {"ALL_PROXY", {{"ALL_PROXY", "p:1"}}, "https", "a.b", Kind::Via, "p:1"},
      {"http_proxy is for http", {{"http_proxy", "p:1"}}, "https", "a.b", Kind::Unset, ""},
      {"http_proxy", {{"http_proxy", "p:1"}}, "http", "a.b", Kind::Via, "p:1"},
      {"no upper HTTP_PROXY", {{"HTTP_PROXY", "p:1"}}, "http", "a.b", Kind::Unset, ""},
      {"socks is not usable", {{"https_proxy", "socks5://p:1"}}, "https", "a.b", Kind::Unset, ""},
      {"empty", {{"https_proxy", ""}}, "https", "a.b", Kind::Unset, ""},
      {"no_proxy exact", {{"https_proxy", "p:1"}, {"no_proxy", "x.y, a.b"}}, "https", "A.B", Kind::Direct, ""},
      {"NO_PROXY subdomain", {{"https_proxy", "p:1"}, {"NO_PROXY", ".example.com"}}, "https", "app.example.com",
       Kind::Direct, ""},
      {"no_proxy suffix is not a domain", {{"https_proxy", "p:1"}, {"no_proxy", "ample.com"}}, "https",
       "app.example.com", Kind::Via, "p:1"},
      {"no_proxy star", {{"no_proxy", "*"}}, "https", "a.b", Kind::Direct, ""},
      {"no_proxy before NO_PROXY", {{"https_proxy", "p:1"}, {"no_proxy", "x.y"}, {"NO_PROXY", "a.b"}}, "https", "a.b",
       Kind::Via, "p:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda stands in for the environment: a name not in the case's map reads as unset.
    const EnvProxy proxy = proxy_from_environment(c.scheme, c.host, [&](const std::string& name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(proxy.kind, c.kind);
    EXPECT_EQ(proxy.server, c.server);
  }
}

// Eight threads make their first call at once; every one must get the same instance, and it must
// not be null.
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
