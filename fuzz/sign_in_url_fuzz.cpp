// Feeds arbitrary texts to the sign-in URL reader. Besides the sanitizers it checks that a token
// it yields is sound (not empty, within the limit, valid UTF-8), that a rejection is one of the
// intake's warnings, and that the same token comes back when it is percent-encoded into a fresh
// sign-in URL.

#include "common/text.hpp"
#include "lib/sign_in_url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool is_known_warning(std::string_view text) {
  for (std::string_view prefix :
       {"Failed to parse URL: ", "Deep link scheme didn't match 'korvel-companion': ",
        "Deep link host didn't match 'auth': ", "Deep link contained duplicate 'token' query params",
        "Deep link missing 'token' query param", "Deep link token was empty", "Deep link token exceeded max length ("}) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = korvel::sign_in_token(text);
  if (!result) {
    check(is_known_warning(result.error()), "rejection is an intake warning");
    // The host is shown quoted and escaped: no line break may reach the log line.
    check(result.error().find('\n') == std::string::npos, "warning holds no line feed");
    return 0;
  }
  const std::string& token = *result;
  check(!token.empty(), "token not empty");
  check(token.size() <= korvel::kMaxSignInTokenBytes, "token within the limit");
  check(token == korvel::utf8_sanitize(token), "token is valid UTF-8");

  std::string url = "korvel-companion://auth?token=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : token) {
    url += '%';
    url += kHex[c >> 4];
    url += kHex[c & 0xF];
  }
  auto again = korvel::sign_in_token(url);
  check(again.ok() && *again == token, "token survives percent-encoding");
  return 0;
}
