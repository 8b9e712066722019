// WinHTTP binding of the HTTP transport. The sessions run asynchronously so that the request
// thread can enforce both time-outs itself: WinHTTP's own time-outs are per phase (and its name
// resolution time-out is not honoured everywhere), so each phase is awaited with the time left and
// a request that runs out is cancelled by closing its handle. Each session pools its connections.

#include "http_client/transport.hpp"

#include "common/os_error.hpp"
#include "common/wide.hpp"
#include "common/win32_handle.hpp"
#include "config/app_context.hpp"
#include "http_client/winhttp_support.hpp"

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

// One request's state, shared with WinHTTP's callback threads. WinHTTP may still call back after
// the request thread gave up on a time-out, so WinHTTP holds a reference (`self`) until the
// handle-closing notification; the body it sends and the buffer it reads into live here too.
struct Exchange {
  std::mutex mutex;
  std::condition_variable changed;
  bool completed = false;
  bool connected = false;  // request bytes went out: connecting (and TLS) is over
  bool aborted = false;    // nobody waits for the answer any more: stop waiting at once
  DWORD error = 0;
  DWORD bytes = 0;
  std::shared_ptr<Exchange> self;
  std::string body;
  std::array<char, 16 * 1024> buffer{};

  void arm() {
    std::lock_guard lock(mutex);
    completed = false;
    error = 0;
    bytes = 0;
  }

  void complete(DWORD error_code, DWORD byte_count) {
    std::lock_guard lock(mutex);
    completed = true;
    error = error_code;
    bytes = byte_count;
    changed.notify_all();
  }

  void abort() {
    std::lock_guard lock(mutex);
    aborted = true;
    changed.notify_all();
  }

  void mark_connected() {
    std::lock_guard lock(mutex);
    connected = true;
    changed.notify_all();
  }

  // False when `until` passed first.
  bool wait(Clock::time_point until) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, until, [this] { return completed || aborted; });
  }

  // False when `until` passed before the connection was up and nothing else happened.
  bool wait_connected(Clock::time_point until) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, until, [this] { return connected || completed || aborted; });
  }
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD info_length) {
  if (context == 0) return;  // the session and connect handles carry no exchange
  auto* exchange = reinterpret_cast<Exchange*>(context);
  switch (status) {
    // Request bytes cannot leave before the TLS handshake (and a proxy's CONNECT exchange) is
    // over, and the bodies are small, so this is where connecting surely ended. SENDING_REQUEST
    // comes before the bytes go out, and nothing promises it comes after the handshake.
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      exchange->mark_connected();
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      exchange->complete(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      exchange->complete(0, info_length);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      exchange->complete(0, info != nullptr ? *static_cast<const DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      exchange->complete(result && result->dwError != 0 ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      std::shared_ptr<Exchange> last;  // released after the lock below
      std::lock_guard lock(exchange->mutex);
      last = std::move(exchange->self);
      break;
    }
    default:
      break;
  }
}

// Every session reports to on_status; the requests carry their exchange as the context.
bool watch_session(HINTERNET session) {
  return WinHttpSetStatusCallback(session, on_status,
                                  WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                      WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                  0) != WINHTTP_INVALID_STATUS_CALLBACK;
}

// The length the answer declares for its body, when it declares one that framing honours.
std::optional<std::uint64_t> declared_length(HINTERNET request, DWORD status) {
  return declared_body_length(status, winhttp_header_text(request, WINHTTP_QUERY_TRANSFER_ENCODING),
                              winhttp_header_text(request, WINHTTP_QUERY_CONTENT_LENGTH));
}

class WinHttpTransport final : public HttpTransport {
 public:
  WinHttpTransport(TransportSettings settings, std::wstring agent, UniqueWinHttp session)
      : settings_(std::move(settings)), agent_(std::move(agent)), session_(std::move(session)) {}

  TransportResult post(std::string_view url, std::span<const HttpHeader> headers, std::string_view body) override {
    const RequestAbort never;
    return post_abortable(url, headers, body, never);
  }

  // An abort wakes the waits below; returning then closes the request handle on this thread,
  // which cancels what WinHTTP still has under way and drops the connection.
  TransportResult post_abortable(std::string_view url, std::span<const HttpHeader> headers, std::string_view body,
                                 const RequestAbort& abort) override {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + settings_.total_timeout;
    const Clock::time_point connect_deadline = std::min(deadline, start + settings_.connect_timeout);
    const std::string url_text(url);
    auto send_failure = [&](std::string cause, std::optional<std::string> source, bool is_connect, bool is_timeout,
                            bool is_request = true) -> TransportResult {
      return fail(TransportError{fmt::format("error sending request for url ({}): {}", url_text, cause), is_connect,
                                 is_timeout, is_request, std::move(source)});
    };
    auto os_failure = [&](DWORD code, bool in_connect_phase) {
      std::string cause = os_error_text(code);
      return send_failure(cause, cause, in_connect_phase && is_winhttp_connect_error(code),
                          is_winhttp_timeout_error(code) || Clock::now() >= deadline);
    };

    const std::optional<WinHttpTarget> target = crack_winhttp_url(url);
    if (!target) return send_failure("URL is not usable", std::nullopt, false, false, false);

    HINTERNET session = nullptr;
    if (const DWORD code = session_for(winhttp_proxy_for(*target), session); code != ERROR_SUCCESS) {
      return os_failure(code, true);
    }
    UniqueWinHttp connection(WinHttpConnect(session, target->host.c_str(), target->port, 0));
    if (!connection) return os_failure(winhttp_failure_code(), true);
    UniqueWinHttp request(WinHttpOpenRequest(connection.get(), L"POST", target->path.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                             target->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return os_failure(winhttp_failure_code(), true);

    auto exchange = std::make_shared<Exchange>();
    exchange->body.assign(body);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(exchange.get());
    exchange->self = exchange;
    const auto wake = abort.on_raise([exchange] { exchange->abort(); });
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
      const DWORD code = winhttp_failure_code();
      exchange->self.reset();
      return os_failure(code, false);
    }
    // A 3xx is the answer: following a 307 or 308 would re-send the body, which carries a token, to
    // wherever the server points. Both switches are set, and a request that cannot have them is not sent.
    // Cookies are off too: WinHTTP would keep a Set-Cookie from any answer (a load balancer's, a
    // proxy's) and send it with every later request; only the program's own headers may go out.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy))) {
      return os_failure(winhttp_failure_code(), false);
    }
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled))) {
      return os_failure(winhttp_failure_code(), false);
    }
    const int connect_ms = static_cast<int>(settings_.connect_timeout.count());
    const int total_ms = static_cast<int>(settings_.total_timeout.count());
    WinHttpSetTimeouts(request.get(), connect_ms, connect_ms, total_ms, total_ms);
    // The wait for the head has a time-out of its own; bounded the same way, an abandoned request's
    // connection cannot linger past the whole-request time-out where closing it does not cut a
    // pending receive short (Wine).
    DWORD head_ms = static_cast<DWORD>(total_ms);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_ms, sizeof(head_ms));

    std::wstring header_block = L"Accept: */*\r\n";
    for (const HttpHeader& header : headers) header_block += to_wide(header.name + ": " + header.value + "\r\n");

    // A request abandoned before it starts sends nothing. An abort raised after this look still
    // wakes the waits below, since the wake-up is in place.
    if (abort.raised()) return fail(request_cancelled_error(url_text));
    // Connecting: resolution, TCP and TLS all happen before the request bytes go out.
    exchange->arm();
    if (!WinHttpSendRequest(request.get(), header_block.c_str(), static_cast<DWORD>(header_block.size()),
                            exchange->body.data(), static_cast<DWORD>(exchange->body.size()),
                            static_cast<DWORD>(exchange->body.size()), context)) {
      return os_failure(winhttp_failure_code(), true);
    }
    const bool connected = exchange->wait_connected(connect_deadline);
    if (abort.raised()) return fail(request_cancelled_error(url_text));
    if (!connected) return send_failure("operation timed out", "operation timed out", true, true);
    const bool sent = exchange->wait(deadline);
    if (abort.raised()) return fail(request_cancelled_error(url_text));
    if (!sent) return send_failure("operation timed out", "operation timed out", false, true);
    if (exchange->error != 0) return os_failure(exchange->error, !exchange->connected);

    exchange->arm();
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return os_failure(winhttp_failure_code(), false);
    const bool headed = exchange->wait(deadline);
    if (abort.raised()) return fail(request_cancelled_error(url_text));
    if (!headed) return send_failure("operation timed out", "operation timed out", false, true);
    if (exchange->error != 0) return os_failure(exchange->error, false);

    TransportResponse response;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return os_failure(winhttp_failure_code(), false);
    }
    response.status = static_cast<std::uint16_t>(status);
    response.content_type = winhttp_header_text(request.get(), WINHTTP_QUERY_CONTENT_TYPE);
    const std::optional<std::uint64_t> declared = declared_length(request.get(), status);
    if (declared && *declared > settings_.max_body_bytes) {
      response.body_error = body_failure(body_too_large_text(settings_.max_body_bytes), false);
      return response;
    }

    // One body step: started by the call given, awaited through the callback. False, with the
    // body failure set (or the abort raised), when it failed.
    auto body_step = [&](BOOL started) -> bool {
      if (!started) {
        const DWORD code = winhttp_failure_code();
        response.body_error = body_failure(os_error_text(code), is_winhttp_timeout_error(code) || Clock::now() >= deadline);
        return false;
      }
      const bool done = exchange->wait(deadline);
      if (abort.raised()) return false;
      if (!done) {
        response.body_error = body_failure("operation timed out", true);
        return false;
      }
      if (exchange->error != 0) {
        response.body_error = body_failure(os_error_text(exchange->error),
                                           is_winhttp_timeout_error(exchange->error) || Clock::now() >= deadline);
        return false;
      }
      return true;
    };
    for (;;) {
      // The wait for more data is the query's, which an abort can cut short; the read then takes
      // only what is there, since some WinHTTP builds read in the calling thread and would block
      // it until the time-out.
      exchange->arm();
      if (!body_step(WinHttpQueryDataAvailable(request.get(), nullptr))) break;
      if (exchange->bytes > 0) {
        const DWORD chunk = std::min(exchange->bytes, static_cast<DWORD>(exchange->buffer.size()));
        exchange->arm();
        if (!body_step(WinHttpReadData(request.get(), exchange->buffer.data(), chunk, nullptr))) break;
      }
      if (exchange->bytes == 0) {
        // WinHTTP ends the body quietly when the server closes early; the head said how much to expect.
        if (declared && response.body.size() < *declared) {
          response.body_error = body_failure(
              fmt::format("connection closed after {} of {} bytes", response.body.size(), *declared), false);
        }
        break;
      }
      if (exchange->bytes > settings_.max_body_bytes - response.body.size()) {
        // Closing the request on return drops the rest unread.
        response.body_error = body_failure(body_too_large_text(settings_.max_body_bytes), false);
        break;
      }
      response.body.append(exchange->buffer.data(), exchange->bytes);
    }
    if (abort.raised()) return fail(request_cancelled_error(url_text));
    return response;
  }

 private:
  // The session for requests through `proxy`, opened at its first use: Wine takes a proxy only
  // when a session is opened with it. Each keeps its own connection pool. ERROR_SUCCESS, or the
  // error that stopped the opening (never ERROR_SUCCESS, also where the system set none).
  DWORD session_for(const EnvProxy& proxy, HINTERNET& session) {
    if (proxy.kind == EnvProxy::Kind::Unset) {
      session = session_.get();
      return ERROR_SUCCESS;
    }
    std::lock_guard lock(proxy_sessions_mutex_);
    UniqueWinHttp& slot = proxy_sessions_[{proxy.kind, proxy.server}];
    if (!slot) {
      UniqueWinHttp opened = open_winhttp_session(agent_, proxy, WINHTTP_FLAG_ASYNC);
      if (!opened || !watch_session(opened.get())) return winhttp_failure_code();
      slot = std::move(opened);
    }
    session = slot.get();
    return ERROR_SUCCESS;
  }

  static TransportError body_failure(std::string cause, bool is_timeout) {
    return body_read_error(cause, is_timeout, cause);
  }

  TransportSettings settings_;
  std::wstring agent_;
  UniqueWinHttp session_;  // the system's proxy settings
  std::mutex proxy_sessions_mutex_;
  std::map<std::pair<EnvProxy::Kind, std::string>, UniqueWinHttp> proxy_sessions_;
};

}  // namespace

Result<std::unique_ptr<HttpTransport>, std::string> make_http_transport(TransportSettings settings) {
  if (settings.user_agent.empty()) settings.user_agent = user_agent();
  const std::wstring agent = to_wide(settings.user_agent);
  // The proxy environment variables, which depend on each request's host, pick a session of their
  // own when a request is made; this one serves every request they leave to the system.
  UniqueWinHttp session = open_winhttp_session(agent, EnvProxy{}, WINHTTP_FLAG_ASYNC);
  if (!session || !watch_session(session.get())) return fail(os_error_text(winhttp_failure_code()));
  return std::unique_ptr<HttpTransport>(std::make_unique<WinHttpTransport>(std::move(settings), agent, std::move(session)));
}

}  // namespace korvel
