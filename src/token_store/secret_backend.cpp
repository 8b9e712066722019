/*
 * Builds the backend's failure values, the credential target names, the mapping of Windows error
 * codes, and the stored byte form of a token, none of which calls the system. encode_secret and
 * decode_secret convert between UTF-8 text and little-endian UTF-16 blobs, and each zeroes its
 * partial buffer before failing. wipe_secret zeroes buffers through libsodium, and
 * check_credential_attributes holds the other credential fields to their byte limits.
 */
#include "token_store/secret_backend.hpp"

#include "common/utf.hpp"
#include "config/app_context.hpp"

#include <fmt/format.h>
#include <sodium.h>

namespace korvel {

namespace {

// Byte limits of the credential attributes other than the token (UTF-8 form).
constexpr std::size_t kMaxUserNameBytes = 513;
constexpr std::size_t kMaxTargetNameBytes = 32767;
constexpr std::size_t kMaxCommentBytes = 256;
constexpr std::size_t kMaxTargetAliasBytes = 256;

constexpr std::uint32_t kErrorNotFound = 1168;
constexpr std::uint32_t kErrorNoSuchLogonSession = 1312;

}  // namespace

SecretError SecretError::no_entry() { return {Kind::NoEntry, "No matching entry found in secure storage"}; }

SecretError SecretError::no_access(std::string_view os_error) {
  return {Kind::NoAccess, fmt::format("Couldn't access platform secure storage: {}", os_error)};
}

SecretError SecretError::platform(std::string_view os_error) {
  return {Kind::Platform, fmt::format("Platform secure storage failure: {}", os_error)};
}

SecretError SecretError::bad_encoding() { return {Kind::BadEncoding, "Data is not UTF-8 encoded"}; }

SecretError SecretError::too_long(std::string_view attribute, std::size_t limit) {
  return {Kind::TooLong, fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit)};
}

// E.g. entry "device-token" with service "abc" gives "device-token.abc".
std::string credential_target_name(std::string_view entry_name, std::string_view service) {
  return fmt::format("{}.{}", entry_name, service);
}

std::string credential_target_name(std::string_view entry_name) {
  return credential_target_name(entry_name, state_identifier());
}

// Only the listed codes get a name; any other value, e.g. 5, reads "Windows error code 5".
std::string windows_error_name(std::uint32_t code) {
  switch (code) {
    case 87: return "Windows ERROR_INVALID_PARAMETER";
    case 1004: return "Windows ERROR_INVALID_FLAGS";
    case kErrorNotFound: return "Windows ERROR_NOT_FOUND";
    case kErrorNoSuchLogonSession: return "Windows ERROR_NO_SUCH_LOGON_SESSION";
    case 2202: return "Windows ERROR_BAD_USERNAME";
    default: return fmt::format("Windows error code {}", code);
  }
}

// Only not-found and no-logon-session get their own kinds; every other code, the named ones
// included, is a platform failure.
SecretError windows_failure(std::uint32_t code) {
  switch (code) {
    case kErrorNotFound: return SecretError::no_entry();
    case kErrorNoSuchLogonSession: return SecretError::no_access(windows_error_name(code));
    default: return SecretError::platform(windows_error_name(code));
  }
}

SecretResult<void> check_credential_attributes(std::string_view user_name, std::string_view target_name,
                                               std::string_view comment, std::string_view target_alias) {
  struct Attribute {
    std::string_view name;
    std::string_view value;
    std::size_t limit;
  };
  const Attribute attributes[] = {
      {"user", user_name, kMaxUserNameBytes},
      {"target", target_name, kMaxTargetNameBytes},
      {"comment", comment, kMaxCommentBytes},
      {"target alias", target_alias, kMaxTargetAliasBytes},
  };
  // The checks run in the listed order and only the first attribute over its limit is reported; a
  // value exactly at its limit passes.
  for (const auto& attribute : attributes) {
    if (attribute.value.size() > attribute.limit) return fail(SecretError::too_long(attribute.name, attribute.limit));
  }
  return {};
}

SecretResult<std::vector<unsigned char>> encode_secret(std::string_view token) {
  std::vector<unsigned char> blob;
  // UTF-16 never takes more than twice the UTF-8 byte count (one byte becomes two, four become
  // four), so this reserve is enough for the loop below.
  blob.reserve(token.size() * 2);
  auto put = [&blob](char16_t unit) {
    // Low byte first, so the blob is little-endian.
    blob.push_back(static_cast<unsigned char>(unit & 0xFF));
    blob.push_back(static_cast<unsigned char>(unit >> 8));
  };
  for (std::size_t pos = 0; pos < token.size();) {
    const auto c = decode_utf8(token, pos);
    if (!c) {
      // The partial blob already holds part of the token, so it is zeroed before being dropped.
      wipe_secret(blob);
      return fail(SecretError::bad_encoding());
    }
    const Utf16Units encoded = encode_utf16(*c);
    for (std::size_t i = 0; i < encoded.count; ++i) put(encoded.units[i]);
  }
  // The limit applies to the finished blob: 1,280 characters of one unit each make 2,560 bytes and
  // pass, and one more fails. A character outside the basic plane takes two units, so four bytes.
  if (blob.size() > kMaxSecretBytes) {
    wipe_secret(blob);
    return fail(SecretError::too_long("password encoded as UTF-16", kMaxSecretBytes));
  }
  return blob;
}

SecretResult<std::string> decode_secret(std::span<const unsigned char> blob) {
  // An odd byte count cannot be whole code units, so it fails before anything is allocated.
  if (blob.size() % 2 != 0) return fail(SecretError::bad_encoding());
  std::string token;
  token.reserve(blob.size() / 2);
  auto unit_at = [&blob](std::size_t i) {
    return static_cast<char16_t>(blob[2 * i] | (blob[2 * i + 1] << 8));
  };
  const std::size_t units = blob.size() / 2;
  // The loop has no step of its own; decode_utf16 moves i past the units it consumed.
  for (std::size_t i = 0; i < units;) {
    const auto c = decode_utf16(units, i, unit_at);
    if (!c) {
      wipe_secret(token);
      return fail(SecretError::bad_encoding());
    }
    append_utf8(token, *c);
  }
  return token;
}

void wipe_secret(std::span<unsigned char> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// An empty buffer is skipped, so an empty string's data pointer is never passed to sodium_memzero.
void wipe_secret(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

}  // namespace korvel
