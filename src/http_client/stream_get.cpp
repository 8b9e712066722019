#include "http_client/stream_get.hpp"

#include <algorithm>
#include <cctype>

namespace korvel {

std::optional<std::string> StreamHead::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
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
  return "redirect to a non-https address refused: " + std::string(location.substr(0, 512));
}

}  // namespace korvel
