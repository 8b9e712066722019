#pragma once
// A streaming GET beside the service client's POST, for the update check and the package download:
// the answer's head is handed over first, then its body chunk by chunk, and either callback can
// stop the reading. Redirects are followed, but only to https addresses. The platform bindings
// live in stream_get_windows.cpp (WinHTTP) and stream_get_linux.cpp (libcurl).

#include "common/result.hpp"
#include "http_client/transport.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

struct StreamGetOptions {
  // Name resolution, TCP connection and TLS handshake together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // From the start to the end of the body; none means the idle time-out alone bounds the request.
  std::optional<std::chrono::milliseconds> total_timeout;
  // The longest wait for the head or for the next body bytes.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Sent as the User-Agent; empty means the product's own.
  std::string user_agent;
  // Tests only: a PEM file of the authorities to trust in place of the system's (honoured by the
  // libcurl binding). Certificate verification itself is never turned off.
  std::string ca_file;
  // Redirects followed at most.
  int max_redirects = 10;
};

struct StreamHead {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final answer, in the order received

  // The value of the first header of that name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

// Return false to stop reading; the request then ends as a success with `stopped` set.
using StreamHeadHandler = std::function<bool(const StreamHead&)>;
using StreamChunkHandler = std::function<bool(std::string_view chunk)>;

struct StreamOutcome {
  StreamHead head;
  bool stopped = false;  // a callback asked to stop before the body ended
};

// Sends one GET with `headers` (an "Accept" among them replaces the default "*/*"). Fails when no
// head arrived, when the body broke off, on a time-out, and on a redirect to an address that is
// not https ("redirect to a non-https address refused: <address>").
Result<StreamOutcome, TransportError> stream_get(std::string_view url, std::span<const HttpHeader> headers,
                                                 const StreamGetOptions& options, const StreamHeadHandler& on_head,
                                                 const StreamChunkHandler& on_chunk);

// The refusal text for a redirect to `location`.
std::string refused_redirect_text(std::string_view location);

// Where a redirect from `base` (an absolute http or https URL) to `location` leads, as a browser
// reads it: an absolute address, one without a scheme ("//host/path"), an absolute path, a query
// or a path relative to the base's. Any fragment is dropped; dot segments are kept as sent.
std::string redirect_target(std::string_view base, std::string_view location);

}  // namespace korvel
