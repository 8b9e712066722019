#pragma once
// The process-wide HTTP client behind every service request: one blocking POST operation over a
// pooled, thread-safe connection set. The platform bindings live in transport_windows.cpp
// (WinHTTP) and transport_linux.cpp (libcurl).

#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr std::size_t kMaxServiceBodyBytes = 16 * 1024 * 1024;

// The body failure of an answer longer than the transport's limit.
std::string body_too_large_text(std::size_t limit);

// The body length an answer's head declares, when its framing honours one: nothing for answers
// that carry no body (1xx, 204, 304), for a Transfer-Encoding, or for a Content-Length that is
// not a plain number.
std::optional<std::uint64_t> declared_body_length(unsigned status, std::string_view transfer_encoding,
                                                  std::string_view content_length);

struct TransportSettings {
  // Name resolution, TCP connection and TLS handshake together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // From the start of connecting to the end of the response body.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  // Empty means the product's own "Korvel-Companion/<version>".
  std::string user_agent;
  // Tests only: a PEM file of the authorities to trust in place of the system's (honoured by the
  // libcurl binding). Certificate verification itself is never turned off.
  std::string ca_file;
  // The most bytes an answer's body may have. Reading stops there and the body fails, so a broken
  // or hostile server cannot make the program hold more; service answers are a few kilobytes.
  std::size_t max_body_bytes = kMaxServiceBodyBytes;
};

// Why a request failed before a response head arrived, or while its body was read.
struct TransportError {
  std::string description;
  bool is_connect = false;  // failed while establishing the connection
  bool is_timeout = false;  // one of the two time-outs ran out
  bool is_request = false;  // failed while the request was under way (not a refused URL)
  std::optional<std::string> source;  // the underlying cause, when there is one
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct TransportResponse {
  std::uint16_t status = 0;
  std::string content_type;  // the "Content-Type" header's value, empty when absent
  std::string body;          // the raw bytes as sent
  std::optional<TransportError> body_error;  // set when the body could not be read completely
};

using TransportResult = Result<TransportResponse, TransportError>;

// Lets another thread end an exchange early, when nobody waits for its answer any more. Raising
// it is final; the exchange then fails at once ("request cancelled") and its connection is closed.
class RequestAbort {
 public:
  RequestAbort() = default;
  RequestAbort(const RequestAbort&) = delete;
  RequestAbort& operator=(const RequestAbort&) = delete;

  // Any thread, any number of times; runs the waiting transport's wake-up once.
  void raise();
  bool raised() const;

  // How a transport that waits is woken: while the returned guard lives, raise() calls `wake`
  // (at once when already raised). `wake` runs under this object's lock, so it must be short and
  // must not take a lock its transport holds while dropping the guard; the guard's end waits for
  // a `wake` in progress.
  class WakeGuard {
   public:
    explicit WakeGuard(const RequestAbort* abort = nullptr) : abort_(abort) {}
    WakeGuard(const WakeGuard&) = delete;
    WakeGuard& operator=(const WakeGuard&) = delete;
    ~WakeGuard();

   private:
    const RequestAbort* abort_;
  };
  [[nodiscard]] WakeGuard on_raise(std::function<void()> wake) const;

 private:
  mutable std::mutex mutex_;
  bool raised_ = false;
  mutable std::function<void()> wake_;
};

// The failure of an exchange ended by its RequestAbort.
TransportError request_cancelled_error(std::string_view url);

// The failure of an answer whose head arrived but whose body could not be read to its end: the
// connection was up and the request went out, so it is never a connect failure.
TransportError body_read_error(std::string cause, bool is_timeout, std::string source);

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends one POST and waits for the whole answer. Redirects are never followed: a 3xx is the
  // answer. Safe to call from several threads at once.
  virtual TransportResult post(std::string_view url, std::span<const HttpHeader> headers,
                               std::string_view body) = 0;
  // The same, ended early when `abort` is raised. A transport that cannot be interrupted runs
  // the exchange to its end.
  virtual TransportResult post_abortable(std::string_view url, std::span<const HttpHeader> headers,
                                         std::string_view body, const RequestAbort& abort) {
    (void)abort;
    return post(url, headers, body);
  }
};

// What the proxy environment variables say about one request, read as libcurl reads them:
// "no_proxy"/"NO_PROXY" first (comma-separated names, a name also covering its subdomains, "*" for
// every host), then "<scheme>_proxy", "<SCHEME>_PROXY" (not for http), "all_proxy", "ALL_PROXY".
struct EnvProxy {
  enum class Kind {
    Unset,   // nothing usable is set: the system's proxy settings apply
    Direct,  // the host is listed in no_proxy: no proxy at all
    Via,     // through the HTTP proxy `server`
  };
  Kind kind = Kind::Unset;
  std::string server;  // "host:port" (libcurl's default port 1080 when the variable gives none)
};
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// `scheme` is "http" or "https". A proxy that is not a plain HTTP proxy (https://, socks5://) is
// not usable by every binding and reads as Unset.
EnvProxy proxy_from_environment(std::string_view scheme, std::string_view host, const EnvLookup& lookup);

// Builds a transport; fails (with the client's description) only when the system's TLS or HTTP
// facility cannot be set up.
Result<std::unique_ptr<HttpTransport>, std::string> make_http_transport(TransportSettings settings);

// The transport every request shares, built with the default settings by the first caller;
// callers that arrive during the build wait for it. A failed build is final: this and every
// later call throw std::runtime_error("Failed to build HTTP client: ...").
HttpTransport& shared_http_client();

}  // namespace korvel
