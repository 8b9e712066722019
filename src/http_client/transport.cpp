/*
 * Holds the pieces that both transport bindings share: reading the proxy environment variables for
 * one request, judging the body length a response head declares, building the transport errors,
 * creating the one shared transport, and a cancellation flag with a wake-up hook.
 * proxy_from_environment checks no_proxy first, then the scheme's own variable, then all_proxy,
 * and reduces the value it picks to "host:port". RequestAbort keeps its raised flag and its wake
 * callback under one mutex, so a raise and a registration can never miss each other.
 */
#include "http_client/transport.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace korvel {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::string> first_set(const EnvLookup& lookup, std::initializer_list<std::string> names) {
  for (const std::string& name : names) {
    if (auto value = lookup(name)) return value;
  }
  return std::nullopt;
}

bool listed_in_no_proxy(std::string_view list, std::string_view host) {
  std::string name = lower(host);
  // Brackets come off so a host "[::1]" matches the entry "::1", and trailing dots are dropped so
  // "host." matches "host".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  while (!name.empty() && name.back() == '.') name.pop_back();
  std::size_t pos = 0;
  while (pos < list.size()) {
    // A comma or a space ends an entry. Two separators in a row make an empty entry, which is
    // skipped.
    std::size_t end = list.find_first_of(", ", pos);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = lower(list.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (name == entry) return true;
    // The suffix must start at a label boundary. Host "api.example.com" matches entry
    // "example.com" (or ".example.com" after trimming). "badexample.com" does not, because the
    // character before the suffix is 'd', not '.'.
    if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace

EnvProxy proxy_from_environment(std::string_view scheme, std::string_view host, const EnvLookup& lookup) {
  EnvProxy result;
  if (auto list = first_set(lookup, {"no_proxy", "NO_PROXY"}); list && listed_in_no_proxy(*list, host)) {
    result.kind = EnvProxy::Kind::Direct;
    return result;
  }
  const std::string name = lower(scheme) + "_proxy";
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Only the lower-case http_proxy counts: a CGI program's HTTP_PROXY comes from a request header.
  std::optional<std::string> value = lookup(name);
  // For https the lookup order is "https_proxy" then "HTTPS_PROXY".
  if (!value && name != "http_proxy") value = lookup(upper);
  if (!value) value = first_set(lookup, {"all_proxy", "ALL_PROXY"});
  if (!value || value->empty()) return result;

  std::string_view rest = *value;
  if (const std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    if (lower(rest.substr(0, scheme_end)) != "http") return result;
    rest.remove_prefix(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty()) return result;
  const std::size_t bracket = rest.rfind(']');
  const std::size_t colon = rest.rfind(':');
  // A colon counts as a port separator only after any ']'. For "[::1]", the ']' at index 4 comes
  // after the colon at index 2, so the server becomes "[::1]:1080".
  const bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  result.kind = EnvProxy::Kind::Via;
  result.server = std::string(rest) + (has_port ? "" : ":1080");
  return result;
}

std::string body_too_large_text(std::size_t limit) {
  return fmt::format("response body larger than {} bytes", limit);
}

std::optional<std::uint64_t> declared_body_length(unsigned status, std::string_view transfer_encoding,
                                                  std::string_view content_length) {
  // status < 200 covers every 1xx answer and a zero status.
  if (status < 200 || status == 204 || status == 304) return std::nullopt;
  if (!transfer_encoding.empty()) return std::nullopt;
  std::uint64_t length = 0;
  const char* const end = content_length.data() + content_length.size();
  const auto [stop, ec] = std::from_chars(content_length.data(), end, length);
  // Signs, trailing text such as "12abc", and values too big for uint64 are all rejected.
  if (content_length.empty() || ec != std::errc{} || stop != end) return std::nullopt;
  return length;
}

HttpTransport& shared_http_client() {
  // Built from constant settings, so a failure cannot heal; keep it and repeat it rather than
  // rebuilding on every request.
  static std::once_flag once;
  static std::unique_ptr<HttpTransport> transport;
  static std::string failure;
  std::call_once(once, [] {
    auto built = make_http_transport(TransportSettings{});
    if (built) {
      transport = std::move(built).value();
    } else {
      failure = "Failed to build HTTP client: " + built.error();
    }
  });
  // On success `failure` stays empty and `transport` is set, so this throws only after a failed
  // build.
  if (!transport) throw std::runtime_error(failure);
  return *transport;
}

void RequestAbort::raise() {
  std::lock_guard lock(mutex_);
  // Because raised_ never goes back to false, raise() runs the wake-up at most once.
  if (raised_) return;
  raised_ = true;
  if (wake_) wake_();
}

bool RequestAbort::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

RequestAbort::WakeGuard RequestAbort::on_raise(std::function<void()> wake) const {
  std::lock_guard lock(mutex_);
  if (raised_) {
    // When already raised, the callback runs right away instead of being stored, since raise()
    // will not run it again.
    wake();
  } else {
    wake_ = std::move(wake);
  }
  return WakeGuard(this);
}

RequestAbort::WakeGuard::~WakeGuard() {
  if (abort_ == nullptr) return;
  std::lock_guard lock(abort_->mutex_);
  // Clearing under the mutex means a concurrent raise() either finishes its wake-up before this
  // returns or finds no callback.
  abort_->wake_ = nullptr;
}

TransportError request_cancelled_error(std::string_view url) {
  // Flags: not a connect failure, not a timeout, but a failure during the request.
  return TransportError{fmt::format("error sending request for url ({}): request cancelled", url), false, false, true,
                        std::string("request cancelled")};
}

TransportError body_read_error(std::string cause, bool is_timeout, std::string source) {
  return TransportError{fmt::format("error decoding response body: {}", cause), false, is_timeout, true,
                        std::move(source)};
}

}  // namespace korvel
