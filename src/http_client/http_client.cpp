/*
 * Implements the API client. Each public request builds a JSON body, runs a blocking POST on a
 * separate executor, decodes the answer's bytes to UTF-8 from a byte order mark or the
 * Content-Type charset, and maps the status and body to a typed result or a ClientError. Token
 * requests yield Issued or Refused replies, while ping and settings turn a 410 carrying a
 * deauthorization code into a Deauthorized error. abandonable_on_pool connects the awaiting
 * coroutine's cancellation to a RequestAbort that the transport watches, and drops any result that
 * arrives after a cancel.
 */
#include "http_client/http_client.hpp"

#include "common/text.hpp"
#include "common/utf.hpp"
#include "log/log.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

namespace korvel {
namespace {

constexpr std::string_view kTarget = "korvel_companion_lib::http_client";

// Informational and redirect statuses are failures to every caller here.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only space, tab, CR and LF are trimmed; other white space is kept.
std::string_view trim_ascii(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// An unlisted code yields an empty view, which status_text replaces with a placeholder.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// ---- Body decoding --------------------------------------------------------------------------

enum class Charset { Utf8, Windows1252, Utf16Le, Utf16Be };

// The labels by which answers name the charsets decoded here; the Latin-1 and ASCII names mean
// windows-1252, as browsers and HTTP clients read them.
std::optional<Charset> charset_by_label(std::string_view label) {
  // A linear search over the 32 entries. The label is trimmed and lowercased first, so " UTF-8 "
  // matches utf-8. Plain "utf-16" and its aliases mean little-endian unless a byte order mark says
  // otherwise.
  static constexpr std::array<std::pair<std::string_view, Charset>, 32> kLabels{{
      {"unicode-1-1-utf-8", Charset::Utf8}, {"unicode11utf8", Charset::Utf8},
      {"unicode20utf8", Charset::Utf8}, {"utf-8", Charset::Utf8}, {"utf8", Charset::Utf8},
      {"x-unicode20utf8", Charset::Utf8},
      {"ansi_x3.4-1968", Charset::Windows1252}, {"ascii", Charset::Windows1252},
      {"cp1252", Charset::Windows1252}, {"cp819", Charset::Windows1252},
      {"csisolatin1", Charset::Windows1252}, {"ibm819", Charset::Windows1252},
      {"iso-8859-1", Charset::Windows1252}, {"iso-ir-100", Charset::Windows1252},
      {"iso8859-1", Charset::Windows1252}, {"iso88591", Charset::Windows1252},
      {"iso_8859-1", Charset::Windows1252}, {"iso_8859-1:1987", Charset::Windows1252},
      {"l1", Charset::Windows1252}, {"latin1", Charset::Windows1252},
      {"us-ascii", Charset::Windows1252}, {"windows-1252", Charset::Windows1252},
      {"x-cp1252", Charset::Windows1252},
      {"csunicode", Charset::Utf16Le}, {"iso-10646-ucs-2", Charset::Utf16Le},
      {"ucs-2", Charset::Utf16Le}, {"unicode", Charset::Utf16Le}, {"unicodefeff", Charset::Utf16Le},
      {"utf-16", Charset::Utf16Le}, {"utf-16le", Charset::Utf16Le},
      {"unicodefffe", Charset::Utf16Be}, {"utf-16be", Charset::Utf16Be},
  }};
  const std::string lower = to_lower_ascii(trim_ascii(label));
  for (const auto& [name, charset] : kLabels) {
    if (name == lower) return charset;
  }
  return std::nullopt;
}

// The "charset" parameter of a Content-Type value, without quotes.
std::optional<std::string_view> charset_parameter(std::string_view content_type) {
  // Walks the parameters after the media type one ';' at a time, with pos on the ';' before the
  // current parameter. For `text/html; q=1; Charset="latin1"` the first pass sees q=1, and the
  // second matches the name case-insensitively and returns latin1 without its quotes. A ';' inside
  // a quoted value still splits there.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view parameter = trim_ascii(rest.substr(0, next));
    std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && to_lower_ascii(trim_ascii(parameter.substr(0, equals))) == "charset") {
      std::string_view value = trim_ascii(parameter.substr(equals + 1));
      // Quotes are stripped only when both ends carry one; a lone quote stays part of the value.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
    // next is an offset into rest, which starts at pos + 1, hence the sum.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

// Bytes below 0x80 are copied as they are. Bytes 0x80 to 0x9F map through kHigh, and 0xA0 to 0xFF
// equal their code point; for example, byte 0xE9 becomes U+00E9, written as two UTF-8 bytes.
std::string decode_windows1252(std::string_view bytes) {
  static constexpr std::array<char32_t, 32> kHigh{
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
    } else {
      append_utf8(out, byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : char32_t{byte});
    }
  }
  return out;
}

// unit_at builds code unit i from bytes 2i and 2i+1 in the chosen byte order. decode_utf16
// advances i past the units it consumed, and a sequence it cannot decode becomes
// kReplacementCharacter.
std::string decode_utf16_bytes(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit_at = [&](std::size_t i) -> char16_t {
    const auto lo = static_cast<unsigned char>(bytes[little_endian ? 2 * i : 2 * i + 1]);
    const auto hi = static_cast<unsigned char>(bytes[little_endian ? 2 * i + 1 : 2 * i]);
    return static_cast<char16_t>(hi << 8 | lo);
  };
  // An odd trailing byte is left out of units, so unit_at never reads past the end.
  const std::size_t units = bytes.size() / 2;
  std::size_t i = 0;
  while (i < units) append_utf8(out, decode_utf16(units, i, unit_at).value_or(kReplacementCharacter));
  if (bytes.size() % 2 != 0) append_utf8(out, kReplacementCharacter);  // an odd byte at the end
  return out;
}

// ---- One exchange ---------------------------------------------------------------------------

struct Answer {
  // text holds the body already decoded to UTF-8.
  std::uint16_t status = 0;
  std::string text;
};

// Sends the request and reads the whole answer; logs the send failure or the status line. A
// request whose awaiting task went away (`abort` raised) ends quietly: nobody reads its outcome,
// so nothing is logged as if someone had.
ClientResult<Answer> exchange(const TransportSource& source, std::string_view label, const std::string& url,
                              const std::string& body, const RequestAbort* abort) {
  // The source is called for each request, so each exchange uses whatever transport it returns at
  // that moment.
  HttpTransport& transport = source();
  const HttpHeader headers[] = {{"Content-Type", "application/json"}};
  TransportResult result =
      abort != nullptr ? transport.post_abortable(url, headers, body, *abort) : transport.post(url, headers, body);
  // Checked before the transport result: once aborted, even a completed answer is discarded, and
  // nothing is logged.
  if (abort != nullptr && abort->raised()) return fail(ClientError::network("Request abandoned"));
  if (!result) {
    const TransportError& error = result.error();
    log::error(kTarget, "{} send error: {}", label, error.description);
    log::debug(kTarget, "  is_connect: {}, is_timeout: {}, is_request: {}", error.is_connect, error.is_timeout,
               error.is_request);
    if (error.source) log::debug(kTarget, "  source: {}", *error.source);
    // The label is lowercased into the message, so "Token request" gives "Failed to send token
    // request: ...".
    return fail(ClientError::network(fmt::format("Failed to send {}: {}", to_lower_ascii(label), error.description)));
  }
  TransportResponse& response = result.value();
  // A status that arrived with a body that failed partway is a network failure, not a server one.
  if (response.body_error) {
    return fail(ClientError::network(fmt::format("Failed to read response body: {}", response.body_error->description)));
  }
  Answer answer{response.status, decode_body(response.body, response.content_type)};
  log::info(kTarget, "{} response status: {}", label, status_text(answer.status));
  return answer;
}

// A non-2xx status is a Refused reply rather than an error, carrying the status and the error code
// when the body parses as ErrorCodeResponse; an unparsable body just leaves the code empty. A 2xx
// must hold a non-empty deviceToken, or it is a parse error.
ClientResult<TokenReply> token_request(const TransportSource& transport, const std::string& url, const std::string& body,
                                       const RequestAbort* abort) {
  log::info(kTarget, "Requesting device token from {}", url);
  auto answer = exchange(transport, "Token request", url, body, abort);
  if (!answer) return fail(std::move(answer).error());
  if (!is_success(answer->status)) {
    std::optional<std::string> code;
    if (auto error = read_record<ErrorCodeResponse>(answer->text)) code = std::move(error).value().error;
    return TokenReply{TokenReply::Refused{answer->status, std::move(code)}};
  }
  auto issued = read_record<TokenIssuanceResponse>(answer->text);
  if (!issued) return fail(ClientError::parse(fmt::format("Failed to parse token response: {}", issued.error())));
  if (issued->deviceToken.empty()) return fail(ClientError::parse("Token response carried an empty deviceToken"));
  return TokenReply{TokenReply::Issued{std::move(issued).value().deviceToken}};
}

// Looks up the process-wide client when called, which is on the pool thread inside each job.
TransportSource shared_source() {
  return [](void) -> HttpTransport& { return shared_http_client(); };
}

}  // namespace

// Any other code, or a body that is not an ErrorCodeResponse, is not a deauthorization.
std::optional<std::string> deauthorization_code(std::string_view body) {
  auto response = read_record<ErrorCodeResponse>(body);
  if (!response) return std::nullopt;
  if (response->error == kErrorDeviceRevoked || response->error == kErrorUserInactive) return response->error;
  return std::nullopt;
}

// For example, 429 gives "429 Too Many Requests", and 299 gives "299 <unknown status code>".
std::string status_text(std::uint16_t status) {
  std::string_view phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// A byte order mark wins over the header: charset=latin1 with a body starting FF FE decodes as
// UTF-16LE, with the mark dropped. A missing or unknown label means UTF-8, which goes through
// utf8_sanitize.
std::string decode_body(std::string_view bytes, std::string_view content_type) {
  Charset charset = Charset::Utf8;
  if (auto label = charset_parameter(content_type)) charset = charset_by_label(*label).value_or(Charset::Utf8);
  // A byte order mark overrides the declared charset.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    charset = Charset::Utf8;
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    charset = Charset::Utf16Le;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    charset = Charset::Utf16Be;
    bytes.remove_prefix(2);
  }
  switch (charset) {
    case Charset::Windows1252: return decode_windows1252(bytes);
    case Charset::Utf16Le: return decode_utf16_bytes(bytes, true);
    case Charset::Utf16Be: return decode_utf16_bytes(bytes, false);
    case Charset::Utf8: break;
  }
  return utf8_sanitize(bytes);
}

HttpClient::HttpClient(std::string base_url, asio::any_io_executor blocking)
    : base_url_(std::move(base_url)), blocking_(std::move(blocking)) {}

// Trailing slashes on the base are dropped, so base "x/" with path "/ping" gives "x/ping"; the
// path supplies the separating slash.
std::string HttpClient::request_url(std::string_view path) const {
  std::string_view base = base_url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

// A 2xx must parse as PingResponse. For the device token, a 410 with a deauthorization code
// becomes Deauthorized; every other failing status, including a 410 without such a code, is a
// Server error.
ClientResult<PingResponse> HttpClient::send_ping_blocking(const TransportSource& transport, TokenKind kind,
                                                          std::string_view token, const RequestAbort* abort) const {
  const std::string url = request_url(api_path::ping);
  log::info(kTarget, "Sending ping to {} ({} token: {})", url, token_kind_name(kind), token_preview(token));
  auto answer =
      exchange(transport, "Ping", url, write_record(PingRequest::from_token(std::string(token), kind)), abort);
  if (!answer) return fail(std::move(answer).error());
  log::debug(kTarget, "Ping response body length: {} bytes", answer->text.size());
  if (is_success(answer->status)) {
    auto response = read_record<PingResponse>(answer->text);
    if (!response) return fail(ClientError::parse(fmt::format("Failed to parse ping response: {}", response.error())));
    return std::move(response).value();
  }
  // Only the device token can be revoked; a 410 for the user token is an ordinary failure.
  if (answer->status == 410 && kind == TokenKind::Device) {
    if (auto code = deauthorization_code(answer->text)) {
      log::warn(kTarget, "Ping deauthorized by server: {}", *code);
      return fail(ClientError::deauthorized(std::move(*code)));
    }
  }
  return fail(ClientError::server(fmt::format("Ping failed with status: {}", status_text(answer->status))));
}

// Unlike ping, any 410 with a deauthorization code counts here, since this request always carries
// the device token.
ClientResult<SettingsResponse> HttpClient::fetch_settings_blocking(const TransportSource& transport,
                                                                   std::string_view device_token,
                                                                   const RequestAbort* abort) const {
  const std::string url = request_url(api_path::settings);
  log::info(kTarget, "Requesting settings from {} (device token: {})", url, token_preview(device_token));
  auto answer = exchange(transport, "Settings request", url, write_record(SettingsRequest{std::string(device_token)}),
                         abort);
  if (!answer) return fail(std::move(answer).error());
  if (is_success(answer->status)) {
    auto response = read_record<SettingsResponse>(answer->text);
    if (!response) {
      return fail(ClientError::parse(fmt::format("Failed to parse settings response: {}", response.error())));
    }
    return std::move(response).value();
  }
  if (answer->status == 410) {
    if (auto code = deauthorization_code(answer->text)) {
      log::warn(kTarget, "Settings request deauthorized by server: {}", *code);
      return fail(ClientError::deauthorized(std::move(*code)));
    }
  }
  return fail(ClientError::server(fmt::format("Settings request failed with status: {}", status_text(answer->status))));
}

// Both token calls share token_request and differ only in path and body.
ClientResult<TokenReply> HttpClient::enroll_blocking(const TransportSource& transport,
                                                     const EnrollRequest& request, const RequestAbort* abort) const {
  return token_request(transport, request_url(api_path::enroll), write_record(request), abort);
}

ClientResult<TokenReply> HttpClient::exchange_legacy_token_blocking(const TransportSource& transport,
                                                                    const LegacyTokenExchangeRequest& request,
                                                                    const RequestAbort* abort) const {
  return token_request(transport, request_url(api_path::legacy_token_exchange), write_record(request), abort);
}

// The blocking work owns a copy of the client and of the arguments, so a caller that abandons
// the request may drop its handle while the exchange finishes on the blocking pool. An awaiting
// task that is cancelled (a select it lost, say) resumes at once with operation_aborted and
// raises the exchange's abort, so the request ends promptly and its outcome is dropped unseen.

namespace {

// Runs job on pool and resumes the awaiting coroutine on its own executor, either with the job's
// result or with operation_aborted once the coroutine's cancellation slot fires. Pending is shared
// by the slot handler and the pool task; whichever reaches deliver first takes the waiter, and the
// other finds it empty. After a cancel the job keeps running until the transport notices the
// raised abort, and its result is then dropped.
template <typename R, typename Job>
asio::awaitable<R> abandonable_on_pool(asio::any_io_executor pool, Job job) {
  auto initiate = [pool](auto handler, Job work) {
    using Handler = decltype(handler);
    using Work = std::decay_t<decltype(asio::prefer(asio::get_associated_executor(handler),
                                                    asio::execution::outstanding_work.tracked))>;
    struct Waiter {
      Handler handler;
      Work resume_on;  // keeps the waiter's executor busy while it waits
    };
    struct Pending {
      std::mutex mutex;
      std::optional<Waiter> waiter;  // taken by whichever comes first: the result or the cancel
      RequestAbort abort;
    };
    auto pending = std::make_shared<Pending>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Tracked work keeps the handler's executor from running out of work while the job runs on
    // another executor.
    Work resume_on = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    pending->waiter.emplace(Waiter{std::move(handler), std::move(resume_on)});
    // Resumes the waiter on its own executor, once; a later delivery finds nothing. The slot's
    // handler is left in place, as a spent one does nothing.
    auto deliver = [pending](std::exception_ptr error, std::optional<R> value) {
      // The lock only guards taking the waiter; posting happens after unlocking, so the handler
      // never runs under the mutex.
      std::unique_lock lock(pending->mutex);
      if (!pending->waiter) return;
      Waiter waiter = std::move(*pending->waiter);
      pending->waiter.reset();
      lock.unlock();
      auto ex = std::move(waiter.resume_on);
      // Posting instead of calling keeps the handler off the pool thread and off the canceller's
      // stack.
      asio::post(ex, [h = std::move(waiter.handler), error, value = std::move(value)]() mutable {
        std::move(h)(error, std::move(value));
      });
    };
    // Without a connected slot the wait cannot be cancelled and ends only when the job does.
    if (slot.is_connected()) {
      slot.assign([pending, deliver](asio::cancellation_type type) {
        // cancellation_type::none carries no request, so it is ignored.
        if (type == asio::cancellation_type::none) return;
        // The abort is raised before delivering, so the job sees it however soon the awaiter
        // resumes.
        pending->abort.raise();
        deliver(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)), std::nullopt);
      });
    }
    // The pool task's copy of pending keeps the shared state alive after the awaiter has resumed
    // and left.
    asio::post(pool, [pending, deliver, work = std::move(work)]() mutable {
      std::exception_ptr error;
      std::optional<R> value;
      try {
        // An exception from the job is carried to the awaiter, where use_awaitable rethrows it.
        value.emplace(work(pending->abort));
      } catch (...) {
        error = std::current_exception();
      }
      deliver(error, std::move(value));
    });
  };
  std::optional<R> result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                          void(std::exception_ptr, std::optional<R>)>(
      std::move(initiate), asio::use_awaitable, std::move(job));
  // result is empty only when an exception came with it, and in that case co_await has already
  // thrown.
  co_return std::move(*result);
}

}  // namespace

// Each public call captures its client and arguments by value for the pool job, and passes the
// job's RequestAbort down to the transport.
asio::awaitable<ClientResult<PingResponse>> HttpClient::send_ping(TokenKind kind, std::string token) {
  return abandonable_on_pool<ClientResult<PingResponse>>(
      blocking_, [self = *this, kind, token = std::move(token)](const RequestAbort& abort) {
        return self.send_ping_blocking(shared_source(), kind, token, &abort);
      });
}

asio::awaitable<ClientResult<SettingsResponse>> HttpClient::fetch_settings(std::string device_token) {
  return abandonable_on_pool<ClientResult<SettingsResponse>>(
      blocking_, [self = *this, token = std::move(device_token)](const RequestAbort& abort) {
        return self.fetch_settings_blocking(shared_source(), token, &abort);
      });
}

asio::awaitable<ClientResult<TokenReply>> HttpClient::enroll(EnrollRequest request) {
  return abandonable_on_pool<ClientResult<TokenReply>>(
      blocking_, [self = *this, request = std::move(request)](const RequestAbort& abort) {
        return self.enroll_blocking(shared_source(), request, &abort);
      });
}

asio::awaitable<ClientResult<TokenReply>> HttpClient::exchange_legacy_token(LegacyTokenExchangeRequest request) {
  return abandonable_on_pool<ClientResult<TokenReply>>(
      blocking_, [self = *this, request = std::move(request)](const RequestAbort& abort) {
        return self.exchange_legacy_token_blocking(shared_source(), request, &abort);
      });
}

}  // namespace korvel
