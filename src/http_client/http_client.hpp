#pragma once
// The service API client: the four requests, the decision by HTTP status, and every failure as a
// ClientError. Requests go through the one process-wide transport (shared_http_client); the
// blocking exchange runs on the runtime's blocking pool, never on a worker.

#include "http_client/client_error.hpp"
#include "http_client/records.hpp"
#include "http_client/transport.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvel {

// The answer to a token request that reached the service.
struct TokenReply {
  struct Issued {
    std::string device_token;  // never empty
    friend bool operator==(const Issued&, const Issued&) = default;
  };
  struct Refused {
    std::uint16_t status = 0;
    std::optional<std::string> error_code;  // the `error` of an ErrorCodeResponse body
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  std::variant<Issued, Refused> outcome;

  bool issued() const { return std::holds_alternative<Issued>(outcome); }
  friend bool operator==(const TokenReply&, const TokenReply&) = default;
};

class PingApi {
 public:
  virtual ~PingApi() = default;
  virtual asio::awaitable<ClientResult<PingResponse>> send_ping(TokenKind kind, std::string token) = 0;
};

class SettingsApi {
 public:
  virtual ~SettingsApi() = default;
  virtual asio::awaitable<ClientResult<SettingsResponse>> fetch_settings(std::string device_token) = 0;
};

class TokenApi {
 public:
  virtual ~TokenApi() = default;
  virtual asio::awaitable<ClientResult<TokenReply>> enroll(EnrollRequest request) = 0;
  virtual asio::awaitable<ClientResult<TokenReply>> exchange_legacy_token(LegacyTokenExchangeRequest request) = 0;
};

// The `error` of the body when it is an ErrorCodeResponse carrying "device_revoked" or
// "user_inactive" exactly; nothing otherwise.
std::optional<std::string> deauthorization_code(std::string_view body);

// "410 Gone", or "599 <unknown status code>" for a code with no standard reason phrase.
std::string status_text(std::uint16_t status);

// The body's bytes as text, decoded by the charset the Content-Type names (UTF-8 when it names
// none or one not known here); malformed sequences become U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

// Supplies the transport at the moment a request needs it, so the process-wide one is built by
// the first request that gets that far.
using TransportSource = std::function<HttpTransport&()>;

class HttpClient final : public PingApi, public SettingsApi, public TokenApi {
 public:
  // `blocking` is the runtime's pool for blocking calls; the exchanges run there.
  HttpClient(std::string base_url, asio::any_io_executor blocking);

  const std::string& base_url() const { return base_url_; }
  // `base_url` without its trailing "/" characters, followed by `path`.
  std::string request_url(std::string_view path) const;

  asio::awaitable<ClientResult<PingResponse>> send_ping(TokenKind kind, std::string token) override;
  asio::awaitable<ClientResult<SettingsResponse>> fetch_settings(std::string device_token) override;
  asio::awaitable<ClientResult<TokenReply>> enroll(EnrollRequest request) override;
  asio::awaitable<ClientResult<TokenReply>> exchange_legacy_token(LegacyTokenExchangeRequest request) override;

  // The same exchanges as blocking calls over a given transport. A raised `abort` ends the
  // exchange early; it then fails without logging anything further.
  ClientResult<PingResponse> send_ping_blocking(const TransportSource& transport, TokenKind kind,
                                                std::string_view token, const RequestAbort* abort = nullptr) const;
  ClientResult<SettingsResponse> fetch_settings_blocking(const TransportSource& transport,
                                                         std::string_view device_token,
                                                         const RequestAbort* abort = nullptr) const;
  ClientResult<TokenReply> enroll_blocking(const TransportSource& transport, const EnrollRequest& request,
                                           const RequestAbort* abort = nullptr) const;
  ClientResult<TokenReply> exchange_legacy_token_blocking(const TransportSource& transport,
                                                          const LegacyTokenExchangeRequest& request,
                                                          const RequestAbort* abort = nullptr) const;

 private:
  std::string base_url_;
  asio::any_io_executor blocking_;
};

}  // namespace korvel
