// libcurl binding of the streaming GET. One easy handle per request: these requests are rare (a
// daily check and the odd download), so there is no pool to keep warm.

#include "http_client/stream_get.hpp"

#include "config/app_context.hpp"
#include "http_client/curl_support.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace korvel {
namespace {

struct Transfer {
  const StreamHeadHandler* on_head = nullptr;
  const StreamChunkHandler* on_chunk = nullptr;
  StreamHead head;     // the head being read, then the final one
  bool head_given = false;
  bool stopped = false;

  // False when the head handler asked to stop.
  bool give_head() {
    if (head_given) return !stopped;
    head_given = true;
    if (*on_head && !(*on_head)(head)) stopped = true;
    return !stopped;
  }
};

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head begins: after a 1xx, or after a redirect that is being followed.
    transfer->head = StreamHead{};
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      transfer->head.status = static_cast<std::uint16_t>(std::atoi(std::string(line.substr(space + 1, 3)).c_str()));
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->head.headers.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
  } else if (line == "\r\n" || line == "\n") {
    // The head has ended. A redirect that libcurl is about to follow is not the answer; any other
    // final head is handed over now, so that a refusal stops the transfer before the body.
    const unsigned status = transfer->head.status;
    const bool followed = status >= 300 && status < 400 && transfer->head.header("Location").has_value();
    if (status >= 200 && !followed && !transfer->give_head()) return 0;
  }
  return size * count;
}

// libcurl hands only the final answer's body here: the bodies of followed redirects are skipped.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer->give_head()) return 0;
  if (*transfer->on_chunk && !(*transfer->on_chunk)(std::string_view(data, length))) {
    transfer->stopped = true;
    return 0;  // less than given: libcurl stops the transfer
  }
  return length;
}

}  // namespace

Result<StreamOutcome, TransportError> stream_get(std::string_view url, std::span<const HttpHeader> headers,
                                                 const StreamGetOptions& options, const StreamHeadHandler& on_head,
                                                 const StreamChunkHandler& on_chunk) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url_text(url);
  auto failure = [&](std::string cause, bool is_connect, bool is_timeout, bool is_request) {
    return fail(TransportError{fmt::format("error sending request for url ({}): {}", url_text, cause), is_connect,
                               is_timeout, is_request, cause});
  };
  if (global != CURLE_OK) return failure(curl_easy_strerror(global), false, false, false);
  EasyHandle handle(curl_easy_init());
  if (!handle) return failure("failed to create a transfer handle", false, false, false);
  CURL* curl = handle.get();

  Slist list;
  auto add_header = [&](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(grown);
    }
  };
  const bool has_accept = std::any_of(headers.begin(), headers.end(), [](const HttpHeader& h) {
    return h.name.size() == 6 && (h.name[0] == 'A' || h.name[0] == 'a') && h.name.substr(1) == "ccept";
  });
  if (!has_accept) add_header("Accept: */*");
  for (const HttpHeader& header : headers) add_header(header.name + ": " + header.value);

  const std::string agent = options.user_agent.empty() ? user_agent() : options.user_agent;
  Transfer transfer;
  transfer.on_head = &on_head;
  transfer.on_chunk = &on_chunk;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const long idle_seconds = std::max<long>(1, static_cast<long>((options.idle_timeout.count() + 999) / 1000));

  curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A package must not be fetched over plain HTTP, however it is reached.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.total_timeout) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  // Less than one byte a second over the idle time means the transfer has stalled.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idle_seconds);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode code = curl_easy_perform(curl);
  if ((code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK) && transfer.stopped) return StreamOutcome{std::move(transfer.head), true};
  if (code == CURLE_OK) {
    // An answer without a body (a 204, an empty package) reaches the head handler here.
    transfer.give_head();
    return StreamOutcome{std::move(transfer.head), transfer.stopped};
  }

  const std::string cause = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  if (code == CURLE_UNSUPPORTED_PROTOCOL && transfer.head.status >= 300 && transfer.head.status < 400) {
    char* resolved = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &resolved);
    const std::string location = resolved ? std::string(resolved) : transfer.head.header("Location").value_or("");
    return failure(refused_redirect_text(location), false, false, true);
  }
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  const bool is_timeout = code == CURLE_OPERATION_TIMEDOUT;
  const bool is_connect = is_curl_connect_failure(code) || (is_timeout && pretransfer == 0);
  if (transfer.head_given) {
    return fail(body_read_error(cause, is_timeout, fmt::format("{} (curl error {})", cause, static_cast<int>(code))));
  }
  return failure(fmt::format("{} (curl error {})", cause, static_cast<int>(code)), is_connect, is_timeout,
                 code != CURLE_URL_MALFORMAT);
}

}  // namespace korvel
