#include "support/loopback_http_server.hpp"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

namespace korvel::test {
namespace {

// Compares header names case-insensitively. The four-iterator std::equal is false when the lengths
// differ. The unsigned char cast keeps tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Strips spaces and tabs from both ends and a trailing CR, e.g. " 42\r" becomes "42".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Digits are inserted at the front, so the most significant comes first. The do-while makes 0 give
// "0", which the final chunk size needs. For example, 65536 gives "10000".
std::string to_hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 16]);
    n /= 16;
  } while (n > 0);
  return out;
}

}  // namespace

// A linear scan, so with duplicate headers the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// An empty content_type adds no Content-Type header. Content-Length is not stored here: head_of
// adds it when the head is written.
ScriptedResponse ScriptedResponse::with_body(int status, std::string reason, std::string content_type,
                                             std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.reason = std::move(reason);
  if (!content_type.empty()) response.headers.emplace_back("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

ScriptedResponse ScriptedResponse::json(int status, std::string reason, std::string body) {
  return with_body(status, std::move(reason), "application/json", std::move(body));
}

// There is no body, so the head declares Content-Length 0.
ScriptedResponse ScriptedResponse::redirect(int status, std::string reason, std::string location) {
  ScriptedResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

// Sends a head promising 100 more bytes than first_part, then holds the connection open, so the
// client waits for bytes that never come.
ScriptedResponse ScriptedResponse::stall_body(std::string first_part) {
  ScriptedResponse response = json(200, "OK", std::move(first_part));
  response.mode = Mode::StallBody;
  return response;
}

// The request is recorded but nothing is ever written back.
ScriptedResponse ScriptedResponse::silent() {
  ScriptedResponse response;
  response.mode = Mode::Silent;
  return response;
}

// Each body byte is sent after waiting `interval`, e.g. a 5-byte body at 100 ms takes about 500 ms
// after the head.
ScriptedResponse ScriptedResponse::trickle(std::string body, std::chrono::milliseconds interval) {
  ScriptedResponse response = json(200, "OK", std::move(body));
  response.mode = Mode::Trickle;
  response.interval = interval;
  return response;
}

// Writes a head with this reason and an empty body, then closes the connection instead of relaying
// anything.
ScriptedResponse ScriptedResponse::tunnel_then_close() {
  ScriptedResponse response;
  response.reason = "Connection established";
  response.mode = Mode::RespondThenClose;
  return response;
}

ScriptedResponse ScriptedResponse::tunnel_to(std::uint16_t port) {
  ScriptedResponse response;
  response.reason = "Connection established";
  response.mode = Mode::Tunnel;
  response.tunnel_port = port;
  return response;
}

// The head declares `declared` bytes, but only `part` is sent before the connection is closed.
ScriptedResponse ScriptedResponse::cut_short(std::string part, std::size_t declared) {
  ScriptedResponse response = json(200, "OK", std::move(part));
  response.mode = Mode::CutShort;
  response.declared_length = declared;
  return response;
}

// The bytes are written exactly as given, with no head added, and then the connection closes.
ScriptedResponse ScriptedResponse::raw(std::string bytes) {
  ScriptedResponse response;
  response.mode = Mode::Raw;
  response.body = std::move(bytes);
  return response;
}

// The body is generated on the fly by State::stream. `chunked` selects chunked transfer encoding
// instead of a Content-Length.
ScriptedResponse ScriptedResponse::stream(std::size_t bytes, bool chunked) {
  ScriptedResponse response = json(200, "OK", "");
  response.mode = Mode::Stream;
  response.stream_bytes = bytes;
  response.chunked = chunked;
  return response;
}

// Shared through shared_ptr, and the server thread's lambda holds a copy, so the io_context and
// its coroutines stay valid until io.run returns. The mutex guards the scripts, the recorded
// requests and the three counters, which the test thread and the server thread both touch.
struct LoopbackHttpServer::State : std::enable_shared_from_this<State> {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, ScriptedResponse> scripts;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::size_t ended = 0;
  std::size_t streamed = 0;

  // Returns a copy, so the response in flight is used after the lock is released and a later on()
  // cannot change it. An unscripted target gets an empty 404 with no Content-Type.
  ScriptedResponse script_for(const std::string& target) {
    std::lock_guard lock(mutex);
    auto it = scripts.find(target);
    if (it != scripts.end()) return it->second;
    return ScriptedResponse::with_body(404, "Not Found", "", "");
  }

  // Always appends a Content-Length given by the caller, which need not match the body that
  // follows.
  static std::string head_of(const ScriptedResponse& response, std::size_t content_length) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
    return head;
  }

  // Holds the connection open, reading and discarding, until the client closes it.
  static asio::awaitable<void> drain(asio::ip::tcp::socket& socket) {
    // The loop ends only when a read throws because the client closed. serve_and_count catches
    // that exception.
    char sink[512];
    for (;;) co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
  }

  // Makes the body up piece by piece, so a huge one costs the server no memory.
  asio::awaitable<void> stream(asio::ip::tcp::socket& socket, const ScriptedResponse& response) {
    // The status and headers are fixed here, so the script's status, reason and headers are not
    // used in this mode.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    head += response.chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                             : "Content-Length: " + std::to_string(response.stream_bytes) + "\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    // One 64 KiB piece is reused. For example, 150000 bytes go out as 65536, 65536 and 18928, and
    // in chunked mode the sizes are written as 10000, 10000 and 49f0.
    const std::string piece(64 * 1024, 'A');
    std::size_t left = response.stream_bytes;
    while (left > 0) {
      const std::size_t n = std::min(left, piece.size());
      std::string out = response.chunked ? to_hex(n) + "\r\n" + piece.substr(0, n) + "\r\n" : piece.substr(0, n);
      co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
      left -= n;
      // Counted after each write completes, so tests can watch the progress under the mutex.
      add_streamed(n);
    }
    // The zero-size chunk and empty trailer end a chunked body.
    if (response.chunked) co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), asio::use_awaitable);
  }

  // Copies one direction of a tunnel until either side closes, then closes both.
  static asio::awaitable<void> pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    // Closing both sockets afterwards makes the other direction's pending operation fail, so both
    // pumps finish.
    char chunk[16 * 1024];
    try {
      for (;;) {
        const std::size_t n = co_await from.async_read_some(asio::buffer(chunk), asio::use_awaitable);
        co_await asio::async_write(to, asio::buffer(chunk, n), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // One side closed: the tunnel ends.
    }
    asio::error_code ignored;
    from.close(ignored);
    to.close(ignored);
  }

  asio::awaitable<void> tunnel(asio::ip::tcp::socket& client, const ScriptedResponse& response, std::string early) {
    // The upstream connection is made before the 200 is sent. If it fails, the exception
    // propagates and the client gets no reply.
    asio::ip::tcp::socket upstream(client.get_executor());
    co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), response.tunnel_port}, asio::use_awaitable);
    const std::string head = "HTTP/1.1 200 " + response.reason + "\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(head), asio::use_awaitable);
    // `early` holds bytes the client sent after the CONNECT head that were already read into the
    // buffer. Writing them upstream first keeps them from being lost.
    if (!early.empty()) co_await asio::async_write(upstream, asio::buffer(early), asio::use_awaitable);
    using namespace asio::experimental::awaitable_operators;
    // The && operator waits for both directions to finish.
    co_await (pump(client, upstream) && pump(upstream, client));
  }

  void add_streamed(std::size_t n) {
    std::lock_guard lock(mutex);
    streamed += n;
  }

  // Handles successive requests on one kept-alive connection. `buffer` may already hold bytes
  // beyond the current head, which belong to the body or the next request.
  asio::awaitable<void> serve(asio::ip::tcp::socket socket, std::size_t connection) {
    std::string buffer;
    for (;;) {
      // head_end counts up to and including the blank line's "\r\n\r\n".
      std::size_t head_end = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                             asio::use_awaitable);
      RecordedRequest request;
      request.connection = connection;
      std::string_view head(buffer.data(), head_end);
      std::size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      std::size_t first = request_line.find(' ');
      // For "GET /a HTTP/1.1" the split gives method "GET" and target "/a".
      std::size_t second = request_line.find(' ', first + 1);
      request.method = std::string(request_line.substr(0, first));
      request.target = std::string(request_line.substr(first + 1, second - first - 1));
      std::size_t content_length = 0;
      // Header lines run up to head_end - 2, where the final CRLF of the blank line starts. Lines
      // without a colon are skipped.
      for (std::size_t pos = line_end + 2; pos < head_end - 2;) {
        std::size_t next = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, next - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          std::string name(line.substr(0, colon));
          std::string value(trim(line.substr(colon + 1)));
          // stoul throws on a non-numeric value, and serve_and_count's catch then ends the
          // connection.
          if (iequals(name, "Content-Length")) content_length = std::stoul(value);
          request.headers.emplace_back(std::move(name), std::move(value));
        }
        pos = next + 2;
      }
      buffer.erase(0, head_end);
      // A CONNECT has no body, whatever its head says: Wine's WinHTTP copies the tunnelled request's
      // Content-Length into it.
      if (request.method == "CONNECT") content_length = 0;
      // read_until may already have pulled in part of the body, so only the rest is read, exactly.
      if (buffer.size() < content_length) {
        co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                  asio::transfer_exactly(content_length - buffer.size()), asio::use_awaitable);
      }
      request.body = buffer.substr(0, content_length);
      buffer.erase(0, content_length);
      // The target is copied first because the request is moved into the list below.
      const std::string target = request.target;
      {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
      }

      ScriptedResponse response = script_for(target);
      switch (response.mode) {
        case ScriptedResponse::Mode::Silent:
          co_await drain(socket);
          co_return;
        case ScriptedResponse::Mode::StallBody: {
          // The head declares 100 more bytes than are written.
          std::string out = head_of(response, response.body.size() + 100) + response.body;
          co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
          co_await drain(socket);
          co_return;
        }
        case ScriptedResponse::Mode::Trickle: {
          std::string head = head_of(response, response.body.size());
          co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
          asio::steady_timer timer(socket.get_executor());
          for (char byte : response.body) {
            timer.expires_after(response.interval);
            co_await timer.async_wait(asio::use_awaitable);
            co_await asio::async_write(socket, asio::buffer(&byte, 1), asio::use_awaitable);
          }
          break;
        }
        case ScriptedResponse::Mode::Stream:
          co_await stream(socket, response);
          break;
        case ScriptedResponse::Mode::Tunnel:
          // Whatever is left in the buffer past the CONNECT head is handed on as early tunnel
          // bytes.
          co_await tunnel(socket, response, std::move(buffer));
          co_return;
        case ScriptedResponse::Mode::Respond:
        case ScriptedResponse::Mode::RespondThenClose:
        case ScriptedResponse::Mode::CutShort:
        case ScriptedResponse::Mode::Raw: {
          // Only CutShort declares a length other than the real body size.
          const std::size_t declared = response.mode == ScriptedResponse::Mode::CutShort ? response.declared_length
                                                                                         : response.body.size();
          std::string out = response.mode == ScriptedResponse::Mode::Raw ? response.body
                                                                         : head_of(response, declared) + response.body;
          co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
          // Only Respond keeps the connection for another request. Returning drops the socket,
          // which closes it.
          if (response.mode != ScriptedResponse::Mode::Respond) co_return;
          break;
        }
      }
    }
  }

  // Serves one connection and counts it as ended once either side has closed it.
  asio::awaitable<void> serve_and_count(asio::ip::tcp::socket socket, std::size_t connection) {
    // ended is counted whether serve returned or threw.
    try {
      co_await serve(std::move(socket), connection);
    } catch (const std::exception&) {
      // The client closed the connection, or a write to it failed.
    }
    std::lock_guard lock(mutex);
    ++ended;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Connections are numbered from 1, in accept order, under the mutex.
      asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      std::size_t connection;
      {
        std::lock_guard lock(mutex);
        connection = ++connections;
      }
      // A detached coroutine outlives this loop iteration. Its `this` stays valid because the
      // thread keeps State alive.
      asio::co_spawn(io, serve_and_count(std::move(socket), connection), asio::detached);
    }
  }
};

// Port 0 lets the system pick a free port. The acceptor is listening before the constructor
// returns, so a client may connect before the thread starts accepting.
LoopbackHttpServer::LoopbackHttpServer() : state_(std::make_shared<State>()) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

// Stopping first makes io.run return so the join can finish. Pending coroutines are not resumed
// after the stop.
LoopbackHttpServer::~LoopbackHttpServer() {
  state_->io.stop();
  state_->thread.join();
}

// The path is matched exactly against the request target, query included. It replaces any earlier
// script for the same path and takes effect at the next request.
void LoopbackHttpServer::on(std::string path, ScriptedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[std::move(path)] = std::move(response);
}

std::uint16_t LoopbackHttpServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string LoopbackHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t LoopbackHttpServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t LoopbackHttpServer::ended_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

std::size_t LoopbackHttpServer::streamed_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->streamed;
}

// The acceptor is closed when this returns, so nothing listens on the returned port afterwards.
std::uint16_t closed_loopback_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace korvel::test
