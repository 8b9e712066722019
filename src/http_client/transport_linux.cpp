// libcurl binding of the HTTP transport. Transfer handles are pooled, each an easy handle with a
// multi handle of its own that keeps the connection cache, so a handle taken for a later request
// reuses the connections an earlier one opened. Driving the transfer through the multi handle lets
// another thread wake it to end it early.

#include "http_client/transport.hpp"

#include "config/app_context.hpp"
#include "http_client/curl_support.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <vector>

namespace korvel {
namespace {

struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// One pooled transfer handle. The easy handle is destroyed first: it may still be added to the
// multi handle (never between requests, but the order costs nothing).
struct Transfer {
  MultiHandle multi;
  EasyHandle easy;
};

// Runs the transfer of `easy` on `multi` to its end, or until `abort` is raised (the transfer is
// then taken off the multi handle, which closes its unfinished connection).
CURLcode run_transfer(CURLM* multi, CURL* easy, const RequestAbort& abort) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  {
    auto wake = abort.on_raise([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      if (abort.raised()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      bool done = false;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          result = message->data.result;
          done = true;
        }
      }
      if (done) break;
      // libcurl shortens the wait to its own next deadline; a raised abort wakes it at once.
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

// What the callbacks of one transfer collect.
struct Exchange {
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;  // the body went past `max_body`; the transfer was stopped
  long status = 0;
  bool head_complete = false;  // the final (non-1xx) response head has ended
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (length > exchange->max_body - exchange->body.size()) {
    // Returning less than was given makes libcurl stop the transfer (CURLE_WRITE_ERROR).
    exchange->too_large = true;
    return 0;
  }
  exchange->body.append(data, length);
  return length;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": a new head begins (after a 1xx one, for instance).
    exchange->head_complete = false;
    auto space = line.find(' ');
    exchange->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if ((line == "\r\n" || line == "\n") && exchange->status >= 200) {
    exchange->head_complete = true;
  }
  return size * count;
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(TransportSettings settings) : settings_(std::move(settings)) {
    if (settings_.user_agent.empty()) settings_.user_agent = user_agent();
  }

  TransportResult post(std::string_view url, std::span<const HttpHeader> headers,
                       std::string_view body) override {
    const RequestAbort never;
    return post_abortable(url, headers, body, never);
  }

  TransportResult post_abortable(std::string_view url, std::span<const HttpHeader> headers, std::string_view body,
                                 const RequestAbort& abort) override {
    std::optional<Transfer> transfer = take_handle();
    if (!transfer) return fail(TransportError{"failed to create a transfer handle", false, false, false, {}});
    TransportResult result = perform(*transfer, url, headers, body, abort);
    give_back(std::move(*transfer));
    return result;
  }

 private:
  TransportResult perform(Transfer& transfer, std::string_view url, std::span<const HttpHeader> headers,
                          std::string_view body, const RequestAbort& abort) {
    CURL* curl = transfer.easy.get();
    curl_easy_reset(curl);  // the connection cache lives in the multi handle and stays
    const std::string url_text(url);
    Slist list;
    auto add_header = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(list.get(), line.c_str());
      if (grown) {
        (void)list.release();
        list.reset(grown);
      }
    };
    add_header("Accept: */*");
    add_header("Expect:");  // no 100-continue round trip before the body
    for (const HttpHeader& header : headers) add_header(header.name + ": " + header.value);

    Exchange exchange;
    exchange.max_body = settings_.max_body_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    // A proxy's answer to CONNECT ("200 Connection established") would otherwise reach on_header and
    // pass for the server's head, turning a TLS failure behind the proxy into a body failure.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);

    const CURLcode code = run_transfer(transfer.multi.get(), curl, abort);
    if (abort.raised()) return fail(request_cancelled_error(url_text));

    std::string cause = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    if (exchange.too_large) cause = body_too_large_text(settings_.max_body_bytes);
    TransportError error;
    if (code != CURLE_OK) {
      error.is_timeout = code == CURLE_OPERATION_TIMEDOUT;
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      long request_size = 0;
      curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_size);
      // libcurl also says "unsupported protocol" of an answer that is not HTTP (HTTP/0.9 and the
      // like): only a URL it refused before sending anything counts as a refused request.
      const bool refused_url = code == CURLE_URL_MALFORMAT ||
                               (code == CURLE_UNSUPPORTED_PROTOCOL && request_size == 0 && pretransfer == 0);
      error.is_request = !refused_url;
      // A time-out before the request could go out is a connection that never came up.
      error.is_connect = is_curl_connect_failure(code) || (error.is_timeout && pretransfer == 0);
      error.source = fmt::format("{} (curl error {})", cause, static_cast<int>(code));
    }

    if (code != CURLE_OK && !exchange.head_complete) {
      error.description = fmt::format("error sending request for url ({}): {}", url_text, cause);
      return fail(std::move(error));
    }

    TransportResponse response;
    // libcurl's own reading of the final status line; the one parsed above only marks the head's end.
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) status = exchange.status;
    response.status = static_cast<std::uint16_t>(status);
    char* content_type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
      response.content_type = content_type;
    }
    response.body = std::move(exchange.body);
    if (code != CURLE_OK) {
      error.is_connect = false;
      error.description = fmt::format("error decoding response body: {}", cause);
      response.body_error = std::move(error);
    }
    return response;
  }

  std::optional<Transfer> take_handle() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Transfer transfer = std::move(idle_.back());
        idle_.pop_back();
        return transfer;
      }
    }
    Transfer transfer{MultiHandle(curl_multi_init()), EasyHandle(curl_easy_init())};
    if (!transfer.multi || !transfer.easy) return std::nullopt;
    return transfer;
  }

  void give_back(Transfer transfer) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(transfer));
  }

  TransportSettings settings_;
  std::mutex mutex_;
  std::vector<Transfer> idle_;
};

}  // namespace

Result<std::unique_ptr<HttpTransport>, std::string> make_http_transport(TransportSettings settings) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return fail(std::string(curl_easy_strerror(global)));
  return std::unique_ptr<HttpTransport>(std::make_unique<CurlTransport>(std::move(settings)));
}

}  // namespace korvel
