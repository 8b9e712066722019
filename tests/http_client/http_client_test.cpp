// The API client over the real transport of this platform and a loopback server.

#include "http_client/http_client.hpp"

#include "common/text.hpp"
#include "runtime/executor.hpp"
#include "runtime/pending.hpp"
#include "runtime/select.hpp"
#include "runtime/shutdown_token.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using test::LoopbackHttpServer;
using test::ScriptedResponse;
using namespace std::chrono_literals;

// A line the client logs looks like "…[korvel_companion_lib::http_client][INFO] message";
// client_lines cuts at the end of this tag.
constexpr std::string_view kTargetTag = "[korvel_companion_lib::http_client][";

// "LEVEL message" of every line the client logged.
std::vector<std::string> client_lines(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& line : capture.lines()) {
    // Lines from other targets, such as the root target that callers log to, are skipped.
    std::size_t at = line.find(kTargetTag);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + kTargetTag.size());
    // For a rest of "INFO] Sending ping", close is 4, and the line pushed is "INFO Sending ping".
    std::size_t close = rest.find("] ");
    out.push_back(rest.substr(0, close) + " " + rest.substr(close + 2));
  }
  return out;
}

// Each test gets a fresh loopback server and a client aimed at it; the async tests build their own
// runtime and client instead.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : client(server.base_url(), asio::any_io_executor{}) {
    // The short limits keep the silent-server case quick; BodyPastTheLimitFailsAsAReadFailure
    // builds a transport with longer limits, because streaming 20 MiB would not fit in these.
    auto built = make_http_transport(TransportSettings{300ms, 1000ms, {}, {}});
    transport_ = std::move(built).value();
  }

  // The blocking calls take the transport through this callable; it returns a reference, so the
  // fixture member must outlive every call, which it does.
  TransportSource source() {
    return [this]() -> HttpTransport& { return *transport_; };
  }
  std::string url(std::string_view path) const { return server.base_url() + std::string(path); }

  // server is declared before client because the client's initializer reads server.base_url();
  // members are initialized in declaration order, so swapping the two would read a server not yet
  // built.
  LoopbackHttpServer server;
  HttpClient client;
  // Collects log lines from the fixture's construction on; tests that loop over cases clear it
  // before each one.
  testing::LogCapture capture;

 private:
  std::unique_ptr<HttpTransport> transport_;
};

TEST_F(HttpClientTest, RequestUrlDropsTrailingSlashesOfTheBaseUrl) {
  // base_url keeps the string as given, while request_url drops every trailing slash before adding
  // the path, so one or three slashes both give a single slash.
  for (std::string base : {"https://app.korvel.example", "https://app.korvel.example/", "https://app.korvel.example///"}) {
    HttpClient other(base, asio::any_io_executor{});
    EXPECT_EQ(other.base_url(), base);
    EXPECT_EQ(other.request_url("/useractivitypings"), "https://app.korvel.example/useractivitypings");
  }
  server.on("/useractivitypings", ScriptedResponse::json(200, "OK", "{}"));
  // The same trimming checked against a live server: the request target must arrive exactly as
  // "/useractivitypings".
  HttpClient slashed(server.base_url() + "//", asio::any_io_executor{});
  ASSERT_TRUE(slashed.send_ping_blocking(source(), TokenKind::Device, "tok").ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/useractivitypings");
}

TEST_F(HttpClientTest, PingCarriesTheTokenInTheBodyAndLogsEachStep) {
  const std::string body =
      R"({"mobileBackgroundTaskExecutionTime":"2024-05-01T10:00:00Z",)"
      R"("venueStatuses":[{"venueId":7,"venueName":"HQ","isOnSite":true}]})";
  server.on("/useractivitypings", ScriptedResponse::json(200, "OK", body));
  auto result = client.send_ping_blocking(source(), TokenKind::Device, "device-secret-xyz");
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->mobileBackgroundTaskExecutionTime, "2024-05-01T10:00:00Z");
  ASSERT_EQ(result->venueStatuses.size(), 1u);
  EXPECT_EQ(result->venueStatuses[0], (VenueStatus{7, "HQ", true}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"deviceToken":"device-secret-xyz"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The token is logged only as "***" and its last three characters, and the body length is
  // counted in bytes at DEBUG level.
  EXPECT_EQ(client_lines(capture),
            (std::vector<std::string>{
                "INFO Sending ping to " + url("/useractivitypings") + " (Device token: ***xyz)",
                "INFO Ping response status: 200 OK",
                "DEBUG Ping response body length: " + std::to_string(body.size()) + " bytes",
            }));
  // Checks every captured line, from any target, so the full token never appears in the log.
  for (const std::string& line : capture.lines()) EXPECT_EQ(line.find("device-secret"), std::string::npos) << line;
}

// Legacy tokens travel under the key dataProtectedUserId instead of deviceToken, and the log names
// the kind as "Legacy".
TEST_F(HttpClientTest, LegacyPingSendsTheUserTokenKey) {
  server.on("/useractivitypings", ScriptedResponse::json(200, "OK", "{}"));
  ASSERT_TRUE(client.send_ping_blocking(source(), TokenKind::Legacy, "user-tok").ok());
  EXPECT_EQ(server.requests().at(0).body, R"({"dataProtectedUserId":"user-tok"})");
  EXPECT_TRUE(capture.contains("Sending ping to " + url("/useractivitypings") + " (Legacy token: ***tok)"));
}

struct PingCase {
  const char* name;
  ScriptedResponse answer;
  TokenKind kind;
  ClientError expected;
  const char* warn;  // the Warn line, or nullptr
};

// A 410 becomes deauthorized, with a WARN line, only for a Device token whose error is exactly
// user_inactive or device_revoked. Every other non-2xx status is a server error whose text comes
// from status_text, not from the server: "Slow Down" is reported as "429 Too Many Requests". A 2xx
// whose body fails to parse is a parse error.
TEST_F(HttpClientTest, PingStatusDecisions) {
  const std::vector<PingCase> cases = {
      {"device 410 user_inactive", ScriptedResponse::json(410, "Gone", R"({"error":"user_inactive"})"),
       TokenKind::Device, ClientError::deauthorized("user_inactive"), "Ping deauthorized by server: user_inactive"},
      {"device 410 device_revoked", ScriptedResponse::json(410, "Gone", R"({"error":"device_revoked","x":[1]})"),
       TokenKind::Device, ClientError::deauthorized("device_revoked"), "Ping deauthorized by server: device_revoked"},
      {"legacy 410 user_inactive", ScriptedResponse::json(410, "Gone", R"({"error":"user_inactive"})"),
       TokenKind::Legacy, ClientError::server("Ping failed with status: 410 Gone"), nullptr},
      {"device 410 other code", ScriptedResponse::json(410, "Gone", R"({"error":"expired"})"), TokenKind::Device,
       ClientError::server("Ping failed with status: 410 Gone"), nullptr},
      {"device 410 code in capitals", ScriptedResponse::json(410, "Gone", R"({"error":"DEVICE_REVOKED"})"),
       TokenKind::Device, ClientError::server("Ping failed with status: 410 Gone"), nullptr},
      {"device 410 empty body", ScriptedResponse::json(410, "Gone", ""), TokenKind::Device,
       ClientError::server("Ping failed with status: 410 Gone"), nullptr},
      {"device 410 not json", ScriptedResponse::with_body(410, "Gone", "text/html", "<html>gone</html>"),
       TokenKind::Device, ClientError::server("Ping failed with status: 410 Gone"), nullptr},
      {"429", ScriptedResponse::json(429, "Slow Down", "{}"), TokenKind::Device,
       ClientError::server("Ping failed with status: 429 Too Many Requests"), nullptr},
      {"500", ScriptedResponse::json(500, "Oops", R"({"error":"device_revoked"})"), TokenKind::Device,
       ClientError::server("Ping failed with status: 500 Internal Server Error"), nullptr},
      {"unknown status", ScriptedResponse::json(599, "Whatever", "{}"), TokenKind::Device,
       ClientError::server("Ping failed with status: 599 <unknown status code>"), nullptr},
      {"redirect is final", ScriptedResponse::redirect(307, "Temporary Redirect", "/elsewhere"), TokenKind::Device,
       ClientError::server("Ping failed with status: 307 Temporary Redirect"), nullptr},
      {"204 empty body", ScriptedResponse::with_body(204, "No Content", "", ""), TokenKind::Device,
       ClientError::parse("Failed to parse ping response: EOF while parsing a value at line 1 column 0"), nullptr},
      {"200 null venues", ScriptedResponse::json(200, "OK", R"({"venueStatuses":null})"), TokenKind::Legacy,
       ClientError::parse("Failed to parse ping response: "), nullptr},
  };
  for (const PingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case, so requests().size() at the end counts only this case's request.
    LoopbackHttpServer peer;
    peer.on("/useractivitypings", c.answer);
    capture.clear();
    HttpClient to_peer(peer.base_url(), asio::any_io_executor{});
    auto result = to_peer.send_ping_blocking(source(), c.kind, "token-abc");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, c.expected.kind);
    // Messages that end in ": " are followed by a parser-specific detail, so only that prefix is
    // compared.
    if (c.expected.kind == ClientError::Kind::Parse && c.expected.message.ends_with(": ")) {
      EXPECT_TRUE(result.error().message.starts_with(c.expected.message)) << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, c.expected.message);
    }
    auto lines = client_lines(capture);
    // The status line is logged in every case, whether it ends in deauthorization, a server error
    // or a parse error.
    EXPECT_TRUE(capture.contains("Ping response status: " + std::to_string(c.answer.status)));
    bool warned = false;
    for (const std::string& line : lines) warned |= line.starts_with("WARN ");
    EXPECT_EQ(warned, c.warn != nullptr);
    if (c.warn) {
      // The WARN is the last line the client logs for the ping.
      EXPECT_EQ(lines.back(), std::string("WARN ") + c.warn);
    }
    // For the 307 case this shows that the client reports the redirect as a failure after one
    // request instead of following it.
    EXPECT_EQ(peer.requests().size(), 1u);  // a redirect is not followed
  }
}

TEST_F(HttpClientTest, DeauthorizedDisplayText) {
  server.on("/useractivitypings", ScriptedResponse::json(410, "Gone", R"({"error":"user_inactive"})"));
  auto result = client.send_ping_blocking(source(), TokenKind::Device, "t");
  ASSERT_FALSE(result.ok());
  // display() puts "Deauthorized: " before the code the server sent.
  EXPECT_EQ(result.error().display(), "Deauthorized: user_inactive");
}

// Any 2xx counts as success (201 here), and a 410 is deauthorization only for a known code; a case
// whose enabled is nullopt expects an error.
TEST_F(HttpClientTest, SettingsDecisions) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::optional<bool> enabled;
    ClientError expected;
  };
  const std::vector<Case> cases = {
      {"enabled", ScriptedResponse::json(200, "OK", R"({"isDeviceReportingEnabled":true})"), true, {}},
      {"disabled", ScriptedResponse::json(201, "Created", R"({"isDeviceReportingEnabled":false})"), false, {}},
      {"410 device_revoked", ScriptedResponse::json(410, "Gone", R"({"error":"device_revoked"})"), std::nullopt,
       ClientError::deauthorized("device_revoked")},
      {"410 other", ScriptedResponse::json(410, "Gone", R"({"error":"nope"})"), std::nullopt,
       ClientError::server("Settings request failed with status: 410 Gone")},
      {"503", ScriptedResponse::json(503, "Busy", "{}"), std::nullopt,
       ClientError::server("Settings request failed with status: 503 Service Unavailable")},
      {"missing field", ScriptedResponse::json(200, "OK", "{}"), std::nullopt,
       ClientError::parse("Failed to parse settings response: missing field `isDeviceReportingEnabled`")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's server is scripted again for each case; later answers replace earlier ones for
    // the same path, as the differing results per case show.
    server.on("/companion-app/settings", c.answer);
    capture.clear();
    auto result = client.fetch_settings_blocking(source(), "dev-token-123");
    if (c.enabled) {
      ASSERT_TRUE(result.ok()) << result.error().display();
      EXPECT_EQ(result->isDeviceReportingEnabled, *c.enabled);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind, c.expected.kind);
      EXPECT_TRUE(result.error().message.starts_with(c.expected.message)) << result.error().message;
    }
    auto lines = client_lines(capture);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO Requesting settings from " + url("/companion-app/settings") + " (device token: ***123)");
    EXPECT_TRUE(lines[1].starts_with("INFO Settings request response status: " + std::to_string(c.answer.status)));
    if (c.expected.kind == ClientError::Kind::Deauthorized && !c.enabled) {
      // Like the ping, a deauthorized settings request ends with a WARN line that names the code.
      EXPECT_EQ(lines.back(), "WARN Settings request deauthorized by server: device_revoked");
    }
  }
  // Only the last request is checked; the device token travels under deviceToken, as in the ping.
  EXPECT_EQ(server.requests().back().body, R"({"deviceToken":"dev-token-123"})");
}

// For both token endpoints, every non-2xx status is a successful Refused reply carrying the status
// and, when the body has a string "error", that code (any code, "internal" as well). A redirect is
// refused without a code, and only a 2xx with an empty or missing token is an error.
TEST_F(HttpClientTest, TokenRequestDecisions) {
  using Reply = std::optional<TokenReply>;
  struct Case {
    const char* name;
    ScriptedResponse answer;
    Reply reply;
    ClientError expected;
  };
  const std::vector<Case> cases = {
      {"issued", ScriptedResponse::json(200, "OK", R"({"deviceToken":"new-device-token"})"),
       TokenReply{TokenReply::Issued{"new-device-token"}}, {}},
      {"410 device_revoked", ScriptedResponse::json(410, "Gone", R"({"error":"device_revoked"})"),
       TokenReply{TokenReply::Refused{410, "device_revoked"}}, {}},
      {"429 html", ScriptedResponse::with_body(429, "Too Many", "text/html", "<html>slow down</html>"),
       TokenReply{TokenReply::Refused{429, std::nullopt}}, {}},
      {"500 extra key", ScriptedResponse::json(500, "Oops", R"({"extra":{"a":[1,2]},"error":"internal"})"),
       TokenReply{TokenReply::Refused{500, "internal"}}, {}},
      {"redirect", ScriptedResponse::redirect(308, "Permanent Redirect", "https://elsewhere.example/enroll"),
       TokenReply{TokenReply::Refused{308, std::nullopt}}, {}},
      {"empty token", ScriptedResponse::json(200, "OK", R"({"deviceToken":""})"), std::nullopt,
       ClientError::parse("Token response carried an empty deviceToken")},
      {"missing token", ScriptedResponse::json(200, "OK", R"({"token":"x"})"), std::nullopt,
       ClientError::parse("Failed to parse token response: missing field `deviceToken`")},
  };
  // The email holds a quote, so the body comparison at the end covers a value that needs JSON
  // escaping.
  const EnrollRequest enroll{"enroll-key-1", "a\"b@example.com", "did_1"};
  const LegacyTokenExchangeRequest exchange{"user-token-1", "did_1"};
  for (const Case& c : cases) {
    // Each case runs against both endpoints, which share the same log lines and decisions.
    for (bool enrolling : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (enrolling ? " (enroll)" : " (exchange)"));
      const std::string path = enrolling ? "/companion-app/enroll" : "/companion-app/legacyTokenExchange";
      server.on(path, c.answer);
      capture.clear();
      auto result = enrolling ? client.enroll_blocking(source(), enroll)
                              : client.exchange_legacy_token_blocking(source(), exchange);
      if (c.reply) {
        ASSERT_TRUE(result.ok()) << result.error().display();
        EXPECT_EQ(*result, *c.reply);
      } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, c.expected.kind);
        EXPECT_TRUE(result.error().message.starts_with(c.expected.message)) << result.error().message;
      }
      auto lines = client_lines(capture);
      // Exactly two lines: unlike ping and settings, a refusal logs no WARN.
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], "INFO Requesting device token from " + url(path));
      EXPECT_TRUE(lines[1].starts_with("INFO Token request response status: " + std::to_string(c.answer.status)));
      EXPECT_EQ(server.requests().back().target, path);
      EXPECT_EQ(server.requests().back().body, enrolling ? write_record(enroll) : write_record(exchange));
    }
  }
}

TEST_F(HttpClientTest, SendFailuresNameTheRequestAndLogTheFlags) {
  // A closed port makes the connection attempt fail before any byte is sent.
  HttpClient nowhere("http://127.0.0.1:" + std::to_string(test::closed_loopback_port()), asio::any_io_executor{});
  auto ping = nowhere.send_ping_blocking(source(), TokenKind::Device, "t");
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(ping.error().kind, ClientError::Kind::Network);
  EXPECT_TRUE(ping.error().message.starts_with("Failed to send ping: ")) << ping.error().message;
  auto lines = client_lines(capture);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with("ERROR Ping send error: ")) << lines[1];
  EXPECT_EQ(lines[1].substr(std::string("ERROR Ping send error: ").size()),
            ping.error().message.substr(std::string("Failed to send ping: ").size()));
  // The flags line is indented by two spaces; an optional "source" line may follow, depending on
  // the platform's error.
  EXPECT_EQ(lines[2], "DEBUG   is_connect: true, is_timeout: false, is_request: true");
  if (lines.size() > 3) {
    EXPECT_TRUE(lines[3].starts_with("DEBUG   source: ")) << lines[3];
  }
  // No response means no status line.
  EXPECT_FALSE(capture.contains("response status"));

  // Settings and token requests name themselves in both the returned message and the log, and are
  // also network errors.
  auto settings = nowhere.fetch_settings_blocking(source(), "t");
  ASSERT_FALSE(settings.ok());
  EXPECT_TRUE(settings.error().message.starts_with("Failed to send settings request: "));
  EXPECT_TRUE(capture.contains("Settings request send error: "));
  auto token = nowhere.enroll_blocking(source(), EnrollRequest{"k", "e", "d"});
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().kind, ClientError::Kind::Network);
  EXPECT_TRUE(token.error().message.starts_with("Failed to send token request: "));
  EXPECT_TRUE(capture.contains("Token request send error: "));
}

TEST_F(HttpClientTest, SilentServerFailsWithATimeOut) {
  // The server accepts the request and never answers, so the fixture's 1000 ms limit ends it, and
  // the flags show a time-out rather than a connection failure.
  server.on("/useractivitypings", ScriptedResponse::silent());
  auto result = client.send_ping_blocking(source(), TokenKind::Device, "t");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ClientError::Kind::Network);
  EXPECT_TRUE(result.error().message.starts_with("Failed to send ping: "));
  EXPECT_TRUE(capture.contains("  is_connect: false, is_timeout: true, is_request: true"));
  EXPECT_FALSE(capture.contains("response status"));
}

TEST_F(HttpClientTest, StalledBodyFailsWithoutAStatusLine) {
  // Headers and part of the body arrive, then nothing: this is a read failure, not a send error,
  // and because no status line appears, the status is logged only once the body is complete.
  server.on("/useractivitypings", ScriptedResponse::stall_body(R"({"venueStatuses":[)"));
  auto result = client.send_ping_blocking(source(), TokenKind::Device, "t");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ClientError::Kind::Network);
  EXPECT_TRUE(result.error().message.starts_with("Failed to read response body: ")) << result.error().message;
  EXPECT_FALSE(capture.contains("response status"));
  EXPECT_FALSE(capture.contains("send error"));
}

TEST_F(HttpClientTest, BodyCutShortFailsAsAReadFailure) {
  // The connection ends before the body is complete, which is also reported as a read failure.
  server.on("/useractivitypings", ScriptedResponse::cut_short(R"({"venueSt)", 100));
  auto result = client.send_ping_blocking(source(), TokenKind::Device, "t");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ClientError::Kind::Network);
  EXPECT_TRUE(result.error().message.starts_with("Failed to read response body: ")) << result.error().message;
  EXPECT_FALSE(capture.contains("response status"));
}

TEST_F(HttpClientTest, BodyPastTheLimitFailsAsAReadFailure) {
  // 20 MiB against a 16 MiB limit (16 × 1024 × 1024 = 16777216); this transport's longer limits
  // let the stream reach the limit before any time-out.
  server.on("/useractivitypings", ScriptedResponse::stream(20 * 1024 * 1024, false));
  auto built = make_http_transport(TransportSettings{1s, 20s, {}, {}});
  ASSERT_TRUE(built.ok());
  HttpTransport& transport = *built.value();
  auto result = client.send_ping_blocking([&]() -> HttpTransport& { return transport; }, TokenKind::Device, "t");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ClientError::Kind::Network);
  EXPECT_TRUE(result.error().message.starts_with("Failed to read response body: ")) << result.error().message;
  EXPECT_NE(result.error().message.find("larger than 16777216 bytes"), std::string::npos) << result.error().message;
  EXPECT_FALSE(capture.contains("response status"));
}

// A broken or hostile service sends a megabyte where a short value belongs: the failure and every
// line logged stay short, and show where the value was cut.
TEST_F(HttpClientTest, HugeOutsideValuesGiveShortErrorsAndLines) {
  // Both values are 1024 × 1024 = 1048576 characters, each placed where the type is wrong (a
  // string where an array or a bool belongs, a number where a string belongs), so the parse error
  // has to quote it.
  const std::string mib(1024 * 1024, 'A');
  const std::string nines(1024 * 1024, '9');
  enum class Op { Ping, Settings, Enroll };
  struct Case {
    const char* name;
    Op op;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"venueStatuses", Op::Ping, 200, R"({"venueStatuses":")" + mib + "\"}"},
      {"venueId", Op::Ping, 200, R"({"venueStatuses":[{"venueId":")" + mib + R"(","venueName":"x","isOnSite":true}]})"},
      {"venueName", Op::Ping, 200, R"({"venueStatuses":[{"venueId":1,"venueName":)" + nines + "}]}"},
      {"isOnSite", Op::Ping, 200, R"({"venueStatuses":[{"venueId":1,"venueName":"x","isOnSite":")" + mib + "\"}]}"},
      {"mobileBackgroundTaskExecutionTime", Op::Ping, 200,
       R"({"venueStatuses":[],"mobileBackgroundTaskExecutionTime":)" + nines + "}"},
      {"isDeviceReportingEnabled", Op::Settings, 200, R"({"isDeviceReportingEnabled":")" + mib + "\"}"},
      {"deviceToken", Op::Enroll, 200, R"({"deviceToken":)" + nines + ".5}"},
      {"whole answer", Op::Enroll, 200, "\"" + mib + "\""},
      {"ping 410 error code", Op::Ping, 410, R"({"error":")" + mib + "\"}"},
      {"settings 400 error code", Op::Settings, 400, R"({"error":")" + mib + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    const std::string path = c.op == Op::Ping ? "/useractivitypings"
                             : c.op == Op::Settings ? "/companion-app/settings"
                                                    : "/companion-app/enroll";
    server.on(path, ScriptedResponse::json(c.status, "Answer", c.body));
    std::optional<ClientError> error;
    switch (c.op) {
      case Op::Ping:
        if (auto r = client.send_ping_blocking(source(), TokenKind::Device, "t"); !r) error = r.error();
        break;
      case Op::Settings:
        if (auto r = client.fetch_settings_blocking(source(), "t"); !r) error = r.error();
        break;
      case Op::Enroll:
        if (auto r = client.enroll_blocking(source(), EnrollRequest{"k", "e", "d"}); !r) error = r.error();
        break;
    }
    ASSERT_TRUE(error.has_value());
    // The whole display text, with its prefix, stays under 1024 bytes.
    EXPECT_LT(error->display().size(), 1024u) << error->display().substr(0, 200);
    // Only the 200 cases reach the parser; the 410 and 400 cases are server errors and are checked
    // for length only.
    if (c.status == 200) {
      EXPECT_EQ(error->kind, ClientError::Kind::Parse);
      // The cut value ends in an ellipsis and its full size in parentheses, which for these values
      // starts with 104857.
      EXPECT_NE(error->display().find("\u2026(104857"), std::string::npos) << error->display().substr(0, 400);
    }
    // What the callers then log is the display text.
    log::error(log::kRootTarget, "Ping failed: {}", error->display());
    for (const std::string& line : capture.lines()) EXPECT_LT(line.size(), 2048u) << line.substr(0, 200);
  }
}

TEST_F(HttpClientTest, BodyIsDecodedByTheAnswersCharset) {
  // The charset comes from the Content-Type; the expected euro sign shows that this label decodes
  // byte 0x80 as windows-1252 does, and the venueId shows that negative ids are accepted.
  server.on("/useractivitypings",
            ScriptedResponse::with_body(200, "OK", "application/json; charset=ISO-8859-1",
                                        "{\"venueStatuses\":[{\"venueId\":-3,\"venueName\":\"Caf\xE9 \x80\","
                                        "\"isOnSite\":false}]}"));
  auto result = client.send_ping_blocking(source(), TokenKind::Device, "t");
  ASSERT_TRUE(result.ok()) << result.error().display();
  ASSERT_EQ(result->venueStatuses.size(), 1u);
  EXPECT_EQ(result->venueStatuses[0].venueName, "Caf\u00e9 \u20ac");
  EXPECT_EQ(result->venueStatuses[0].venueId, -3);
}

// An empty or unknown charset means UTF-8, and invalid or truncated UTF-8 becomes U+FFFD. Charset
// names ignore case and quotes, and may follow other parameters. A plain "utf-16" reads
// little-endian, as the surrogate-pair case shows. A lone surrogate or an odd last byte each give
// U+FFFD. A byte-order mark outranks the declared charset and is dropped.
TEST(HttpClientDecode, CharsetTable) {
  struct Case {
    const char* content_type;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", "caf\xC3\xA9", "caf\u00e9"},
      {"application/json", "bad \xFF end", "bad \uFFFD end"},
      {"application/json; charset=utf-8", "\xE2\x82", "\uFFFD"},
      {"application/json;charset=\"UTF-8\"", "ok", "ok"},
      {"text/plain; charset=latin1", "\xE9\x80\x9F", "\u00e9\u20ac\u0178"},
      {"text/plain; format=flowed; charset=us-ascii", "\xA0", "\u00a0"},
      {"text/plain; charset=klingon", "caf\xC3\xA9", "caf\u00e9"},
      {"application/json; charset=utf-16le", std::string("{\0}\0", 4), "{}"},
      {"application/json; charset=UTF-16BE", std::string("\0{\0}", 4), "{}"},
      {"application/json; charset=utf-16", std::string("=\xD8\x00\xDE", 4), "\U0001F600"},
      {"application/json; charset=utf-16le", std::string("\x00\xD8x", 3), "\uFFFD\uFFFD"},
      {"application/json; charset=latin1", "\xEF\xBB\xBF{}", "{}"},
      {"application/json", std::string("\xFF\xFE{\0", 4), "{"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_body(c.bytes, c.content_type), c.text) << c.content_type;
  }
}

// Standard reason phrases, not the server's own; a code without one, even in the 2xx range like
// 299, gives "<unknown status code>".
TEST(HttpClientStatus, TextTable) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(410), "410 Gone");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(307), "307 Temporary Redirect");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

// Only the exact lower-case string counts: a case change, a trailing space, a non-string value, an
// empty body or non-JSON all give nullopt, while other keys and whitespace around the JSON are
// allowed.
TEST(HttpClientDeauthorization, CodeTable) {
  EXPECT_EQ(deauthorization_code(R"({"error":"device_revoked"})"), "device_revoked");
  EXPECT_EQ(deauthorization_code(R"( {"x":null,"error":"user_inactive"} )"), "user_inactive");
  EXPECT_EQ(deauthorization_code(R"({"error":"Device_Revoked"})"), std::nullopt);
  EXPECT_EQ(deauthorization_code(R"({"error":"device_revoked "})"), std::nullopt);
  EXPECT_EQ(deauthorization_code(R"({"error":1})"), std::nullopt);
  EXPECT_EQ(deauthorization_code(""), std::nullopt);
  EXPECT_EQ(deauthorization_code("gone"), std::nullopt);
}

TEST(HttpClientAsync, AwaitsTheExchangeThroughTheInterfaces) {
  LoopbackHttpServer server;
  server.on("/useractivitypings", ScriptedResponse::json(200, "OK", R"({"venueStatuses":[]})"));
  server.on("/companion-app/enroll", ScriptedResponse::json(200, "OK", R"({"deviceToken":"dt"})"));
  rt::Runtime runtime(2, 2);
  // A trailing slash on the base URL, which request_url drops.
  auto client = std::make_shared<HttpClient>(server.base_url() + "/", runtime.blocking_executor());
  // The async methods are awaited through the interface pointers inside a coroutine on the
  // runtime's executor, and use_future hands the results back to this thread.
  auto future = asio::co_spawn(
      runtime.executor(),
      [client]() -> asio::awaitable<std::pair<bool, std::optional<TokenReply>>> {
        std::shared_ptr<PingApi> ping = client;
        std::shared_ptr<TokenApi> tokens = client;
        // Arguments as named values: g++ 12 mishandles class prvalues inside a co_await expression.
        std::string token = "user-token";
        EnrollRequest request{"k", "e", "d"};
        auto pinged = co_await ping->send_ping(TokenKind::Legacy, std::move(token));
        auto enrolled = co_await tokens->enroll(std::move(request));
        co_return std::pair{pinged.ok(), enrolled.ok() ? std::optional(*enrolled) : std::nullopt};
      },
      asio::use_future);
  auto [pinged, enrolled] = future.get();
  EXPECT_TRUE(pinged);
  EXPECT_EQ(enrolled, (TokenReply{TokenReply::Issued{"dt"}}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The requests arrive in order, and the first checks the fixed User-Agent the client sends.
  EXPECT_EQ(requests[0].header("user-agent"), "Korvel-Companion/1.2.1");
}

// The settings check selected against shutdown, as the device scan does it: shutdown ends the
// select at once, the stalled request is abandoned (its connection closed), and nothing is logged
// for it beyond its start.
TEST(HttpClientAsync, ARequestThatLosesASelectEndsAtOnce) {
  LoopbackHttpServer server;
  // The settings request is accepted and never answered, so only shutdown can end the select.
  server.on("/companion-app/settings", ScriptedResponse::silent());
  testing::LogCapture capture;
  rt::Runtime runtime(2, 2);
  auto client = std::make_shared<HttpClient>(server.base_url(), runtime.blocking_executor());
  rt::ShutdownToken shutdown;
  auto future = asio::co_spawn(
      asio::make_strand(runtime.executor()),
      [client, shutdown]() -> asio::awaitable<std::size_t> {
        std::shared_ptr<SettingsApi> settings = client;
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        // Pending gives the request a when_done signal; select finishes with the index of the
        // first branch ready, 0 for the request and 1 for shutdown.
        rt::Pending<ClientResult<SettingsResponse>> request(executor, settings->fetch_settings("device-token-123"));
        std::vector<rt::Ready> branches{request.when_done(), shutdown.when_cancelled()};
        auto select = rt::select(std::move(branches));
        co_return co_await std::move(select);
      },
      asio::use_future);

  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (server.requests().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.requests().size(), 1u);
  std::this_thread::sleep_for(200ms);  // the request is well into its wait for an answer

  const auto raised = std::chrono::steady_clock::now();
  shutdown.cancel();
  // Cancelling must finish the select within a second, far sooner than any answer could come.
  ASSERT_EQ(future.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - raised, 1s);
  EXPECT_EQ(future.get(), 1u);  // shutdown won

#ifndef _WIN32
  // Wine keeps the socket until its pending receive times out (see the transport's test).
  while (server.ended_connections() == 0 && std::chrono::steady_clock::now() < raised + 1s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.ended_connections(), 1u);
#endif
  std::this_thread::sleep_for(200ms);  // room for a late line to show up
  // Only the start line is logged: the abandoned request adds no status, error or time-out line
  // later.
  EXPECT_EQ(client_lines(capture),
            (std::vector<std::string>{"INFO Requesting settings from " + server.base_url() +
                                      "/companion-app/settings (device token: ***123)"}));
}

}  // namespace
}  // namespace korvel
