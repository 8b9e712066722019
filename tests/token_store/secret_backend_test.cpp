/*
 * Tests the token store's codec, error mapping and naming helpers without touching any credential
 * store. Tokens go to the store as little-endian UTF-16 blobs through encode_secret and come back
 * through decode_secret, and both reject malformed text with one BadEncoding error. Length limits
 * use two units: the token is counted in UTF-16 code units, the other credential attributes in
 * UTF-8 bytes. Windows error codes map to failure kinds with fixed texts, and target names join an
 * entry with a service.
 */
#include "token_store/secret_backend.hpp"

#include "config/app_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

// Builds long multibyte tokens for the limit cases; a count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TokenStoreCodec, TokensBecomeLittleEndianUtf16AndBack) {
  struct Case {
    const char* name;
    std::string token;
    std::vector<unsigned char> blob;
  };
  // Each blob is the little-endian UTF-16 of its token: "Ab" gives the units 0x0041 and 0x0062,
  // low byte first. An empty token gives an empty blob and decodes back to an empty token.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"ascii", "Ab", {0x41, 0x00, 0x62, 0x00}},
      {"two-byte", "\xC3\xA9", {0xE9, 0x00}},
      {"three-byte", "\xE2\x82\xAC", {0xAC, 0x20}},
      {"astral as a surrogate pair", "\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = encode_secret(c.token);
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(*blob, c.blob);
    auto token = decode_secret(c.blob);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, c.token);
  }
}

TEST(TokenStoreCodec, TheLimitCountsUtf16Bytes) {
  const std::string too_long = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  struct Case {
    const char* name;
    std::string token;
    bool fits;
  };
  // The limit is 2,560 bytes, which is 1,280 units. 639 astral characters take two units each,
  // 1,278 in all, so two ASCII letters reach 1,280 and three go past it. 1,280 three-byte
  // characters fit even though their UTF-8 is 3,840 bytes.
  const std::vector<Case> cases = {
      {"1,280 units", std::string(1280, 'x'), true},
      {"1,281 units", std::string(1281, 'x'), false},
      {"640 astral characters (1,280 units)", repeat("\xF0\x9F\x98\x80", 640), true},
      {"639 astral characters and two ASCII (1,280 units)", repeat("\xF0\x9F\x98\x80", 639) + "ab", true},
      {"639 astral characters and three ASCII (1,281 units)", repeat("\xF0\x9F\x98\x80", 639) + "abc", false},
      {"1,280 three-byte characters (3,840 UTF-8 bytes)", repeat("\xE2\x82\xAC", 1280), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = encode_secret(c.token);
    ASSERT_EQ(blob.ok(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(blob.error(), (SecretError{SecretError::Kind::TooLong, too_long}));
    }
  }
}

TEST(TokenStoreCodec, MalformedTextIsBadEncoding) {
  const SecretError bad{SecretError::Kind::BadEncoding, "Data is not UTF-8 encoded"};
  // A blob must hold whole units, with surrogates only in high-then-low pairs; every breach gives
  // the same error.
  const std::vector<std::vector<unsigned char>> blobs = {
      {0x41},                    // odd byte count
      {0x41, 0x00, 0x42},        // odd byte count
      {0x3D, 0xD8},              // high surrogate at the end
      {0x3D, 0xD8, 0x41, 0x00},  // high surrogate before a plain unit
      {0x00, 0xDE, 0x41, 0x00},  // low surrogate first
  };
  for (const auto& blob : blobs) {
    auto token = decode_secret(blob);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), bad);
  }
  // Encoding checks its UTF-8 input and reports malformed text with the same kind and text as
  // decoding.
  for (std::string_view text : {std::string_view("\xFF"), std::string_view("ab\xC3"), std::string_view("\xED\xA0\x80")}) {
    auto blob = encode_secret(text);
    ASSERT_FALSE(blob.ok());
    EXPECT_EQ(blob.error(), bad);
  }
}

TEST(TokenStoreErrors, WindowsErrorsMapToFailureKindsAndTexts) {
  struct Case {
    std::uint32_t code;
    SecretError::Kind kind;
    std::string text;
  };
  // A code with a known name shows that name in the text, and any other code shows its number.
  // Only 1168 and 1312 get kinds of their own; every other code here maps to Platform.
  const std::vector<Case> cases = {
      {1168, SecretError::Kind::NoEntry, "No matching entry found in secure storage"},
      {1312, SecretError::Kind::NoAccess, "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
      {87, SecretError::Kind::Platform, "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
      {1004, SecretError::Kind::Platform, "Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
      {2202, SecretError::Kind::Platform, "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
      {5, SecretError::Kind::Platform, "Platform secure storage failure: Windows error code 5"},
      {1783, SecretError::Kind::Platform, "Platform secure storage failure: Windows error code 1783"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(windows_failure(c.code), (SecretError{c.kind, c.text}));
  }
  EXPECT_EQ(windows_error_name(1168), "Windows ERROR_NOT_FOUND");
}

TEST(TokenStoreErrors, AttributeLimitsAreCheckedInUtf8Bytes) {
  // Limits are inclusive: each attribute passes at exactly its limit.
  EXPECT_TRUE(check_credential_attributes("user-token", "user-token.com.korvel.companion", "comment", "").ok());
  EXPECT_TRUE(check_credential_attributes(std::string(513, 'u'), std::string(32767, 't'), std::string(256, 'c'),
                                          std::string(256, 'a'))
                  .ok());
  struct Case {
    std::string user, target, comment, alias, text;
  };
  // 129 two-byte characters make 258 UTF-8 bytes, which is past 256 although there are only 129
  // characters, so the comment limit counts bytes.
  const std::vector<Case> cases = {
      {std::string(514, 'u'), "t", "", "", "Attribute 'user' is longer than platform limit of 513 chars"},
      {"u", std::string(32768, 't'), "", "", "Attribute 'target' is longer than platform limit of 32767 chars"},
      {"u", "t", repeat("\xC3\xA9", 129), "", "Attribute 'comment' is longer than platform limit of 256 chars"},
      {"u", "t", "", std::string(257, 'a'), "Attribute 'target alias' is longer than platform limit of 256 chars"},
  };
  for (const auto& c : cases) {
    auto checked = check_credential_attributes(c.user, c.target, c.comment, c.alias);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), (SecretError{SecretError::Kind::TooLong, c.text}));
  }
}

// The program's own targets, named without touching the store. The test build keeps its
// credentials under targets of its own, so its tests leave the user's tokens alone.
TEST(TokenStoreErrors, TargetNamesJoinEntryAndService) {
  EXPECT_EQ(credential_target_name("user-token", kCredentialService), "user-token.com.korvel.companion");
  EXPECT_EQ(credential_target_name("device-token", kCredentialService), "device-token.com.korvel.companion");
  EXPECT_EQ(credential_target_name("user-token"), "user-token.com.korvel.companion" + std::string(state_name_suffix()));
  // The name built at 256 differs from the real target only by this suffix, so the suffix must not
  // be empty.
  EXPECT_FALSE(state_name_suffix().empty());
}

}  // namespace
}  // namespace korvel
