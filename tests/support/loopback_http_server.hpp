#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for driving the real HTTP transports in tests. Answers are
// scripted per request target (a path, or "host:port" for a CONNECT); every request is recorded. Runs on its own thread; builds on every target.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;  // names as sent
  std::string body;
  std::size_t connection = 0;  // which accepted connection carried it, from 1

  // The value of the first header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
  enum class Mode {
    Respond,    // the head and the whole body
    StallBody,  // the head and part of the body, then nothing until the client gives up
    Silent,     // read the request, never answer
    Trickle,    // the head at once, then the body one byte per `interval`
    RespondThenClose,  // the head and the whole body, then the connection is closed
    CutShort,   // a head declaring `declared_length`, the (shorter) body, then the connection is closed
    Raw,        // `body` as it is, no head at all, then the connection is closed
    Stream,     // a head, then `stream_bytes` bytes of body made up as they are sent
    Tunnel,     // a proxy's answer to CONNECT, then the bytes both ways to and from `tunnel_port`
  };
  Mode mode = Mode::Respond;
  int status = 200;
  std::string reason = "OK";
  HeaderList headers;  // "Content-Length" is added
  std::string body;
  std::chrono::milliseconds interval{100};
  std::size_t declared_length = 0;
  std::size_t stream_bytes = 0;
  bool chunked = false;  // Stream: chunked framing instead of a Content-Length
  std::uint16_t tunnel_port = 0;  // Tunnel: the loopback port the tunnel leads to

  static ScriptedResponse with_body(int status, std::string reason, std::string content_type,
                                    std::string body);
  static ScriptedResponse json(int status, std::string reason, std::string body);
  static ScriptedResponse redirect(int status, std::string reason, std::string location);
  static ScriptedResponse stall_body(std::string first_part);
  static ScriptedResponse silent();
  // A server that keeps the connection busy: every byte comes well within any idle time-out.
  static ScriptedResponse trickle(std::string body, std::chrono::milliseconds interval);
  // A proxy's answer to CONNECT that opens the tunnel and then closes it, so the TLS handshake
  // through it fails.
  static ScriptedResponse tunnel_then_close();
  // A proxy's answer to CONNECT that opens a working tunnel to 127.0.0.1:`port`, whatever host
  // was asked for.
  static ScriptedResponse tunnel_to(std::uint16_t port);
  // A head declaring `declared` body bytes, then only `part`, then the connection closes.
  static ScriptedResponse cut_short(std::string part, std::size_t declared);
  // Bytes that are not an HTTP answer, then the connection closes.
  static ScriptedResponse raw(std::string bytes);
  // A 200 whose body of `bytes` bytes is generated while it is sent, so the server holds little.
  static ScriptedResponse stream(std::size_t bytes, bool chunked);
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Paths without a script are answered 404.
  void on(std::string path, ScriptedResponse response);
  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;
  // Connections that have ended, closed by either side.
  std::size_t ended_connections() const;
  // Body bytes written so far by Stream answers.
  std::size_t streamed_bytes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A loopback port on which nothing listens (bound once, then released).
std::uint16_t closed_loopback_port();

}  // namespace korvel::test
