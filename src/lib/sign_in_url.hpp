#pragma once
// Reading a sign-in URL: "<scheme>://auth?token=…". Only what the intake needs of a URL
// is read: the scheme, the host of a non-special scheme and the query's form-encoded pairs.

#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

inline constexpr std::size_t kMaxSignInTokenBytes = 4096;

struct ParsedUrl {
  std::string scheme;               // lower-cased
  std::optional<std::string> host;  // present only after "//"
  std::optional<std::string> query;  // without the "?"
};

// Parses an absolute URL of a non-special scheme; the error is the parser's text.
Result<ParsedUrl, std::string> parse_url(std::string_view text);

// application/x-www-form-urlencoded pairs: "&" separates, the first "=" splits, "+" is a blank,
// percent escapes are decoded, invalid UTF-8 becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query);

// The user token of a sign-in URL, or the whole warning text that rejects it.
Result<std::string, std::string> sign_in_token(std::string_view url);

std::string missing_token_error();

}  // namespace korvel
