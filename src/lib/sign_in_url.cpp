/*
 * Extracts the user token from a sign-in URL. parse_url takes a text apart into a lower-cased
 * scheme, an optional host and an optional query, dropping blanks, the fragment, user information
 * and a checked port. parse_form_pairs splits the query into decoded name-value pairs.
 * sign_in_token then requires the program's scheme, the host "auth" and exactly one non-empty
 * token within kMaxSignInTokenBytes, failing each check with a text the deep-link handler logs.
 */
#include "lib/sign_in_url.hpp"

#include "common/text.hpp"
#include "config/product.hpp"

#include <fmt/format.h>

namespace korvel {
namespace {

constexpr std::string_view kScheme = kUrlScheme;
constexpr std::string_view kHost = "auth";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any non-hex character, which percent_decode uses to leave a malformed escape as
// written.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Code points an opaque host may not hold.
bool is_forbidden_host_char(char c) {
  // The explicit length keeps the leading null in the view; built from the plain literal, the view
  // would end before its first character.
  constexpr std::string_view forbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18);
  return forbidden.find(c) != std::string_view::npos;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// An opaque host keeps its bytes, with C0 controls and everything above "~" percent-encoded.
std::string percent_encode_host(std::string_view host) {
  std::string out;
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    // Only bytes 0x20 through 0x7E pass through, so the UTF-8 byte 0xC3 becomes "%C3".
    if (byte < 0x20 || byte > 0x7E) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<ParsedUrl, std::string> parse_url(std::string_view raw) {
  // A URL parser drops leading and trailing C0 controls and blanks, and every tab and line break.
  std::string text;
  std::size_t begin = 0;
  std::size_t end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  for (char c : raw.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  std::size_t colon = text.find(':');
  // A text needs a leading letter and a colon to have a scheme; otherwise it could only be
  // relative.
  if (text.empty() || !is_alpha(text[0]) || colon == std::string::npos) {
    return fail(std::string("relative URL without a base"));
  }
  ParsedUrl url;
  for (char c : std::string_view(text).substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return fail(std::string("relative URL without a base"));
    }
    // Lower-cased here, so "HTTP:" is compared as "http".
    url.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }

  std::string_view rest = std::string_view(text).substr(colon + 1);
  // The fragment is cut before the query is sought, so a "?" inside the fragment starts no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // Only a "//" after the colon introduces a host; without it the host stays unset, which
  // sign_in_token shows as None.
  if (rest.starts_with("//")) {
    std::string_view after_slashes = rest.substr(2);
    std::string_view authority = after_slashes.substr(0, after_slashes.find('/'));
    const auto at = authority.rfind('@');
    // Everything up to the last "@" is user information and is discarded: "u@v@auth" leaves
    // "auth".
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    // The host ends at the first colon outside brackets; the port follows it.
    std::size_t host_end = authority.size();
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        host_end = i;
        break;
      }
    }
    std::string_view host = authority.substr(0, host_end);
    if (host_end < authority.size()) {
      unsigned long value = 0;
      // An empty port after the colon is accepted; each digit is checked against 65535 as it is
      // added, so "65536" fails at its last digit and the value never overflows.
      for (char c : authority.substr(host_end + 1)) {
        if (!is_digit(c)) return fail(std::string("invalid port number"));
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return fail(std::string("invalid port number"));
      }
    }
    // User information or a port needs a host to belong to; a bare "//" is an empty host.
    if (host.empty() && (at != std::string_view::npos || host_end < authority.size())) {
      return fail(std::string("empty host"));
    }
    for (char c : host) {
      if (is_forbidden_host_char(c)) return fail(std::string("invalid domain character"));
    }
    // The host keeps its letter case; only its byte range is escaped.
    url.host = percent_encode_host(host);
  }
  return url;
}

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // Splits at "&": "a=1&&b" yields ("a", "1") and ("b", ""), skipping the empty piece and giving a
  // name without "=" an empty value.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string_view name = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      // "+" counts as a blank in both name and value, as in form encoding.
      pairs.emplace_back(utf8_sanitize(percent_decode(name, true)), utf8_sanitize(percent_decode(value, true)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

std::string missing_token_error() { return "Deep link missing 'token' query param"; }

Result<std::string, std::string> sign_in_token(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return fail(fmt::format("Failed to parse URL: {}", url.error()));
  if (url->scheme != kScheme) {
    return fail(fmt::format("Deep link scheme didn't match '{}': {}", kScheme, escape_for_log(url->scheme)));
  }
  if (url->host != kHost) {
    std::string shown = url->host ? fmt::format("Some({})", quoted_for_log(*url->host)) : "None";
    return fail(fmt::format("Deep link host didn't match '{}': {}", kHost, shown));
  }

  std::optional<std::string> token;
  for (auto& [name, value] : parse_form_pairs(url->query.value_or(""))) {
    if (name != "token") continue;
    // A second token is rejected even when it repeats the first one's value.
    if (token) return fail(std::string("Deep link contained duplicate 'token' query params"));
    token = std::move(value);
  }
  if (!token) return fail(missing_token_error());
  if (token->empty()) return fail(std::string("Deep link token was empty"));
  // Checked after decoding, so the limit applies to the decoded bytes.
  if (token->size() > kMaxSignInTokenBytes) {
    return fail(fmt::format("Deep link token exceeded max length ({} > {})", token->size(), kMaxSignInTokenBytes));
  }
  return std::move(*token);
}

}  // namespace korvel
