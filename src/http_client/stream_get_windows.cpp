// WinHTTP binding of the streaming GET: a synchronous session of its own per address (these
// requests are rare), whose receive time-out is the idle time-out, cut to what is left of the total.
// Redirects are followed here, one address at a time, and never leave https.

#include "http_client/stream_get.hpp"

#include "common/os_error.hpp"
#include "common/wide.hpp"
#include "common/win32_handle.hpp"
#include "config/app_context.hpp"
#include "http_client/winhttp_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

// The final answer's header lines, after its status line.
std::vector<HttpHeader> header_list(HINTERNET request) {
  std::vector<HttpHeader> out;
  const std::string raw = winhttp_header_text(request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
  std::size_t pos = raw.find("\r\n");
  while (pos != std::string::npos && pos + 2 < raw.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = raw.find("\r\n", start);
    const std::string line = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
    pos = end;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    out.push_back({line.substr(0, colon), std::move(value)});
  }
  return out;
}

// One address's exchange; the request closes first.
struct Hop {
  UniqueWinHttp session;
  UniqueWinHttp connection;
  UniqueWinHttp request;

  void close() {
    request.reset();
    connection.reset();
    session.reset();
  }
};

}  // namespace

Result<StreamOutcome, TransportError> stream_get(std::string_view url, std::span<const HttpHeader> headers,
                                                 const StreamGetOptions& options, const StreamHeadHandler& on_head,
                                                 const StreamChunkHandler& on_chunk) {
  const Clock::time_point start = Clock::now();
  const std::string url_text(url);
  bool head_given = false;
  auto failure = [&](std::string cause, bool is_connect, bool is_timeout, bool is_request = true) {
    if (head_given) {
      return fail(body_read_error(cause, is_timeout, cause));
    }
    return fail(TransportError{fmt::format("error sending request for url ({}): {}", url_text, cause), is_connect,
                               is_timeout, is_request, cause});
  };
  auto os_failure = [&](DWORD code, bool connecting) {
    return failure(os_error_text(code), connecting && is_winhttp_connect_error(code), is_winhttp_timeout_error(code));
  };
  // What is left for one wait: the idle time, cut to the total.
  auto wait_ms = [&]() -> int {
    auto limit = options.idle_timeout;
    if (options.total_timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + *options.total_timeout - Clock::now());
      limit = std::min(limit, left);
    }
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, limit.count()));
  };

  const std::wstring agent = to_wide(options.user_agent.empty() ? user_agent() : options.user_agent);
  bool has_accept = false;
  std::wstring header_block;
  for (const HttpHeader& header : headers) {
    if (header.name.size() == 6 && (header.name[0] == 'A' || header.name[0] == 'a') && header.name.substr(1) == "ccept") {
      has_accept = true;
    }
    header_block += to_wide(header.name + ": " + header.value + "\r\n");
  }
  if (!has_accept) header_block += L"Accept: */*\r\n";

  // One exchange per address: WinHTTP is never left to follow a redirect, since it would keep the
  // first address's proxy for the next, and the environment's proxy is chosen for each host.
  Hop hop;
  StreamOutcome outcome;
  DWORD status = 0;
  std::string address = url_text;
  for (int redirects = 0;; ++redirects) {
    const std::optional<WinHttpTarget> target = crack_winhttp_url(address);
    if (!target) return failure("URL is not usable", false, false, false);

    hop.close();
    hop.session = open_winhttp_session(agent, winhttp_proxy_for(*target), 0);
    if (!hop.session) return os_failure(winhttp_failure_code(), false);
    const int connect_ms = static_cast<int>(options.connect_timeout.count());
    WinHttpSetTimeouts(hop.session.get(), connect_ms, connect_ms, wait_ms(), wait_ms());
    hop.connection.reset(WinHttpConnect(hop.session.get(), target->host.c_str(), target->port, 0));
    if (!hop.connection) return os_failure(winhttp_failure_code(), true);
    hop.request.reset(WinHttpOpenRequest(hop.connection.get(), L"GET", target->path.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         target->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!hop.request) return os_failure(winhttp_failure_code(), true);
    HINTERNET request = hop.request.get();
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy))) {
      return os_failure(winhttp_failure_code(), false);
    }
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled))) {
      return os_failure(winhttp_failure_code(), false);
    }
    if (!WinHttpSendRequest(request, header_block.c_str(), static_cast<DWORD>(header_block.size()),
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return os_failure(winhttp_failure_code(), true);
    }
    if (!WinHttpReceiveResponse(request, nullptr)) return os_failure(winhttp_failure_code(), true);

    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return os_failure(winhttp_failure_code(), false);
    }
    outcome.head.headers = header_list(request);
    const std::optional<std::string> location = outcome.head.header("Location");
    if (status < 300 || status >= 400 || !location) break;
    // Followed only from https to https, so that a plain-HTTP start never reaches anything and a
    // package never travels in the clear. The codes are those WinHTTP itself follows.
    const std::string next = redirect_target(address, *location);
    const bool followed = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!followed || !target->secure || !next.starts_with("https://")) {
      return failure(refused_redirect_text(next), false, false);
    }
    if (redirects >= options.max_redirects) {
      return failure(fmt::format("more than {} redirects", std::max(0, options.max_redirects)), false, false);
    }
    address = next;
  }
  HINTERNET request = hop.request.get();
  outcome.head.status = static_cast<std::uint16_t>(status);
  head_given = true;
  if (on_head && !on_head(outcome.head)) {
    outcome.stopped = true;
    return outcome;
  }

  const std::optional<std::uint64_t> declared =
      declared_body_length(status, outcome.head.header("Transfer-Encoding").value_or(""),
                           outcome.head.header("Content-Length").value_or(""));
  std::uint64_t received = 0;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    if (options.total_timeout && Clock::now() - start >= *options.total_timeout) {
      return failure("operation timed out", false, true);
    }
    DWORD wait = static_cast<DWORD>(wait_ms());
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof(wait));
    // A read asks for what has already arrived: a synchronous read of a whole buffer waits until
    // the buffer is full, and a server that trickles a byte at a time would hold it past any
    // bound, since the receive time-out sees steady traffic.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) return os_failure(winhttp_failure_code(), false);
    DWORD read = 0;
    if (available > 0) {
      const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
      if (!WinHttpReadData(request, buffer.data(), wanted, &read)) return os_failure(winhttp_failure_code(), false);
    }
    if (read == 0) {
      // WinHTTP ends the body quietly when the server closes early; the head said how much to expect.
      if (declared && received < *declared) {
        return failure(fmt::format("connection closed after {} of {} bytes", received, *declared), false, false);
      }
      break;
    }
    received += read;
    if (on_chunk && !on_chunk(std::string_view(buffer.data(), read))) {
      outcome.stopped = true;
      break;
    }
  }
  return outcome;
}

}  // namespace korvel
