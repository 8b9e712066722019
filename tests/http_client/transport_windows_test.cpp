// The WinHTTP bindings when opening a session fails without the system saying why.

#include "http_client/stream_get.hpp"
#include "http_client/transport.hpp"
#include "http_client/winhttp_support.hpp"

#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace korvel {
namespace {

using namespace std::chrono_literals;

HINTERNET WINAPI open_failing_silently(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) {
  SetLastError(ERROR_SUCCESS);
  return nullptr;
}

// Puts WinHttpOpen back when the test ends, whatever happened.
struct FailingSessions {
  FailingSessions() { replace_winhttp_open_for_testing(&open_failing_silently); }
  ~FailingSessions() { replace_winhttp_open_for_testing(nullptr); }
  FailingSessions(const FailingSessions&) = delete;
  FailingSessions& operator=(const FailingSessions&) = delete;
};

// A session that could not be opened ends the request with an error of its own, never with one
// that reads as success, and nothing is sent.
TEST(WinHttpSessions, AFailedOpeningThatSetNoErrorStillFails) {
  const std::string internal_error = "(os error " + std::to_string(ERROR_WINHTTP_INTERNAL_ERROR) + ")";
  auto built = make_http_transport(TransportSettings{3s, 5s, {}, {}});
  ASSERT_TRUE(built.ok()) << built.error();
  struct Binding {
    const char* name;
    std::function<std::optional<TransportError>(const std::string& url)> send;  // the failure, if any
  };
  const Binding bindings[] = {
      // The environment's proxy takes a session of its own, opened at the request.
      {"post through a proxy session",
       [&](const std::string& url) -> std::optional<TransportError> {
         TransportResult result = (*built)->post(url, {}, "{}");
         if (result.ok()) return std::nullopt;
         return result.error();
       }},
      {"stream_get",
       [](const std::string& url) -> std::optional<TransportError> {
         auto result = stream_get(url, {}, StreamGetOptions{}, {}, {});
         if (result.ok()) return std::nullopt;
         return result.error();
       }},
  };
  for (const Binding& binding : bindings) {
    SCOPED_TRACE(binding.name);
    test::LoopbackHttpServer proxy;
    const test::NoProxyVariables cleared;
    test::ScopedEnv set_proxy("https_proxy", proxy.base_url());
    const FailingSessions failing;
    const std::optional<TransportError> failure = binding.send("https://unreached.invalid/x");
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->description.find(internal_error), std::string::npos) << failure->description;
    EXPECT_EQ(proxy.connections(), 0u);
  }
}

}  // namespace
}  // namespace korvel
