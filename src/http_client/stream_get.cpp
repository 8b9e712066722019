/*
 * Holds the shared pieces of the streaming GET: a header lookup that ignores letter case, the
 * refusal text for a redirect, and the resolution of a redirect's Location against the address it
 * came from.
 */
#include "http_client/stream_get.hpp"

#include <algorithm>
#include <cctype>

namespace korvel {

std::optional<std::string> StreamHead::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    // Sizes are compared first, then each byte is compared through tolower, so "content-length"
    // matches "Content-Length". The first matching header in received order wins.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
             return std::tolower(x) == std::tolower(y);
           });
  };
  for (const HttpHeader& h : headers) {
    if (same(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string refused_redirect_text(std::string_view location) {
  // Only the first 512 bytes of the location go into the message, so a huge Location header cannot
  // bloat it.
  return "redirect to a non-https address refused: " + std::string(location.substr(0, 512));
}

std::string redirect_target(std::string_view base, std::string_view location) {
  location = location.substr(0, location.find('#'));
  const std::size_t scheme_end = base.find("://");
  const std::size_t authority_end = base.find_first_of("/?#", scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  const std::string_view origin = base.substr(0, authority_end);
  const std::string_view rest = authority_end == std::string_view::npos ? std::string_view() : base.substr(authority_end);
  const std::string_view base_path = rest.substr(0, rest.find_first_of("?#"));

  const std::size_t colon = location.find(':');
  // A scheme needs a letter first, then only letters, digits, '+', '-' or '.' up to the first
  // colon. So "a/b:c" counts as a relative path, not a scheme.
  const bool has_scheme = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(location[0])) &&
                          std::all_of(location.begin(), location.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                          });
  if (has_scheme) return std::string(location);
  if (location.starts_with("//")) return std::string(base.substr(0, scheme_end + 1)) + std::string(location);
  if (location.starts_with("/")) return std::string(origin) + std::string(location);
  // An empty location or a bare query keeps the base path, with "/" when the base has none. The
  // base's own query is replaced by the new one.
  if (location.empty() || location.starts_with("?")) {
    return std::string(origin) + std::string(base_path.empty() ? "/" : base_path) + std::string(location);
  }
  // A relative path replaces the base path's last segment: "/x/y" with "z" gives "/x/z". A base
  // with no path resolves against "/".
  const std::size_t last_slash = base_path.rfind('/');
  const std::string_view directory = last_slash == std::string_view::npos ? "/" : base_path.substr(0, last_slash + 1);
  return std::string(origin) + std::string(directory) + std::string(location);
}

}  // namespace korvel
