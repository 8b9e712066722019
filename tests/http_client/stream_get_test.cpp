// The streaming GET through the platform's own HTTP stack (libcurl here, WinHTTP under Wine)
// against the loopback server.

#include "http_client/stream_get.hpp"

#include "support/loopback_http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttpServer;
using test::ScriptedResponse;

struct Collected {
  std::optional<StreamHead> head;
  std::size_t bytes = 0;
  int chunks = 0;
};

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
    EXPECT_GT(got.chunks, 1);
    if (chunked) {
      EXPECT_FALSE(got.head->header("content-length"));
    } else {
      EXPECT_EQ(got.head->header("content-length"), "300000");
    }
  }
  // The caller's Accept replaces the default one.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("Accept"), "application/octet-stream");
}

TEST(StreamGet, AnErrorStatusIsTheAnswerAndTheHeadCanStopTheReading) {
  LoopbackHttpServer server;
  server.on("/big", ScriptedResponse::stream(20'000'000, false));
  Collected missing;
  auto result = get(server.base_url() + "/nothing-here", missing);
  ASSERT_TRUE(result.ok()) << result.error().description;
  EXPECT_EQ(result->head.status, 404);

  Collected stopped;
  auto stop = get(server.base_url() + "/big", stopped, {}, true);
  ASSERT_TRUE(stop.ok()) << stop.error().description;
  EXPECT_TRUE(stop->stopped);
  EXPECT_EQ(stopped.bytes, 0u);
}

TEST(StreamGet, ARedirectToPlainHttpIsRefused) {
  LoopbackHttpServer server;
  server.on("/pkg", ScriptedResponse::stream(1000, false));
  server.on("/moved", ScriptedResponse::redirect(302, "Found", server.base_url() + "/pkg"));
  Collected got;
  auto result = get(server.base_url() + "/moved", got);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().description.find("redirect to a non-https address refused: " + server.base_url() + "/pkg"),
            std::string::npos)
      << result.error().description;
  EXPECT_FALSE(got.head);
  EXPECT_EQ(server.requests().size(), 1u);  // the target was never asked
}

TEST(StreamGet, AStalledBodyEndsAfterTheIdleTime) {
  LoopbackHttpServer server;
  server.on("/stall", ScriptedResponse::stall_body("{\"partial\":"));
  StreamGetOptions options;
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
  options.total_timeout = 2s;
  Collected got;
  const auto start = std::chrono::steady_clock::now();
  auto result = get(server.base_url() + "/trickle", got, options);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_timeout) << result.error().description;
  ASSERT_TRUE(got.head);
  EXPECT_LT(got.bytes, 60u);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace korvel
