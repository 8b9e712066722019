/*
 * Reads minisign public keys and signatures from their base64-wrapped text and checks a package
 * against them with libsodium's Ed25519. parse_public_key and parse_signature each decode the
 * outer base64, check the line layout, and split the inner base64 into the algorithm, the key id
 * and the key or signature bytes. prepare_signature_check joins the two and refuses a signature
 * whose key id differs from the key's, so it can run before any download. verify_package then
 * checks the package, or its BLAKE2b-512 digest for "ED", and the global signature over the
 * trusted comment; verify_update_signature runs both steps in order.
 */
#include "updater/minisign.hpp"

#include "common/text.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

namespace korvel {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// 114 bytes is the longest text accepted: a 56-character comment line, its line feed, the
// 56-character key line and its line feed.
constexpr std::size_t kMaxKeyText = 114;
constexpr std::array<std::uint8_t, 2> kEd = {'E', 'd'};  // Ed25519 over the bytes
constexpr std::array<std::uint8_t, 2> kEdPrehashed = {'E', 'D'};  // Ed25519 over their BLAKE2b-512

// Standard base64 with padding, all of it. `ignore` lists characters skipped between the groups.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, const char* ignore) {
  // Three bytes come from every four characters, and the extra three leave room for a final group.
  // Characters skipped through `ignore` only make this estimate larger, so the decoder never runs
  // short of room.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Exactly `N` bytes of base64, nothing skipped.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view line) {
  // Base64 of 42 bytes is 56 characters, of 64 bytes 88, and of 74 bytes 100, padding included; a
  // line of another length decodes to another size and is refused here.
  auto bytes = decode_base64(line, nullptr);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The key id is shown as the key files show it: the eight bytes as a little-endian number.
std::uint64_t key_id_number(const std::array<std::uint8_t, 8>& id) {
  std::uint64_t n = 0;
  // Walking back from the last byte shifts each earlier byte in below the later ones, so bytes 01
  // 02 00 00 00 00 00 00 give 0x0201, which key_id_hex shows as 0000000000000201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) n = n << 8 | *it;
  return n;
}

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) { return fmt::format("{:016X}", key_id_number(id)); }

// The lines of `text`, each without its line feed and one carriage return before it. A final line
// feed ends the last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only one carriage return is removed. "a\nb\n" gives two lines, and "a\n\nb" gives three, the
    // middle one empty.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<MinisignPublicKey, std::string> key_error(std::string_view reason) {
  return fail(fmt::format("invalid update public key: {}", reason));
}

Result<MinisignSignature, std::string> signature_error(std::string_view reason) {
  return fail(fmt::format("invalid update signature: {}", reason));
}

bool verify(const std::array<std::uint8_t, 64>& signature, std::span<const std::uint8_t> message,
            const std::array<std::uint8_t, 32>& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace

Result<MinisignPublicKey, std::string> parse_public_key(std::string_view setting) {
  // Line breaks are skipped so that a key wrapped by a base64 tool still reads.
  auto decoded = decode_base64(setting, "\r\n");
  if (!decoded) return key_error("the setting is not valid base64");
  const std::string_view text = as_text(*decoded);
  // A comment line that ends with the key id in hex, then the 56 base64 characters of the key,
  // each line ended by "\n". The packaging tool writes the id as 16 digits after "public key: "
  // (a 56-character line, 114 bytes in all); the minisign tool writes it after "public key "
  // without leading zeros (55 characters, 113 bytes, for 15 keys in 16; shorter for the rest).
  if (text.size() > kMaxKeyText) {
    return key_error(fmt::format("the key text is {} bytes long, expected at most {}", text.size(), kMaxKeyText));
  }
  const std::size_t comment_length = text.find('\n');
  // 58 counts the comment's line feed, the 56 key characters and the final line feed; the key line
  // is then taken as the 56 characters after the first line feed.
  if (comment_length == std::string_view::npos || text.size() != comment_length + 58 || text.back() != '\n') {
    return key_error("the key text is not a comment line and a key line of 56 characters, each ended by a line feed");
  }
  const std::string_view comment = text.substr(0, comment_length);
  if (!comment.starts_with(kUntrustedPrefix)) {
    return key_error("the first line does not begin with \"untrusted comment: \"");
  }
  // The prefix ends in a space, so a non-hex character always exists and the id is the run of hex
  // digits that ends the line. At most 16 digits fit the 64-bit id, and the character before them
  // must be a space, so "key:ABCD" is refused.
  const std::size_t id_start = comment.find_last_not_of("0123456789abcdefABCDEF") + 1;
  const std::string_view comment_id = comment.substr(id_start);
  if (comment_id.empty() || comment_id.size() > 16 || comment[id_start - 1] != ' ') {
    return key_error("the comment line does not end with the key id in hexadecimal");
  }
  // The key line's 42 bytes are the two algorithm bytes, the eight id bytes and the 32 Ed25519 key
  // bytes, in that order.
  auto raw = decode_exact<42>(text.substr(comment_length + 1, 56));
  if (!raw) return key_error("the key line is not base64 of 42 bytes");
  MinisignPublicKey key;
  std::copy_n(raw->begin(), 2, key.algorithm.begin());
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  if (key.algorithm != kEd) return key_error("the key is not an Ed25519 key (algorithm \"Ed\")");
  std::uint64_t named = 0;
  (void)std::from_chars(comment_id.data(), comment_id.data() + comment_id.size(), named, 16);
  if (named != key_id_number(key.key_id)) {
    return key_error(fmt::format("the comment names key {} but the key line holds key {}", comment_id,
                                 key_id_hex(key.key_id)));
  }
  return key;
}

Result<MinisignSignature, std::string> parse_signature(std::string_view text) {
  auto decoded = decode_base64(text, "\r\n");
  if (!decoded) {
    return fail(std::string(
        "the update signature could not be decoded as base64; it must be the contents of the signature "
        "file (.sig) made by the packaging tool"));
  }
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature; the first is not read. A final line feed adds no fifth line, but a blank line
  // between them does, and the text is then refused.
  const auto lines = split_lines(as_text(*decoded));
  if (lines.size() != 4) {
    return signature_error(fmt::format("expected four lines, found {}", lines.size()));
  }
  auto raw = decode_exact<74>(lines[1]);
  if (!raw) return signature_error("the second line is not base64 of 74 bytes");
  MinisignSignature signature;
  std::copy_n(raw->begin(), 2, signature.algorithm.begin());
  std::copy_n(raw->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, signature.signature.begin());
  if (signature.algorithm != kEd && signature.algorithm != kEdPrehashed) {
    return signature_error("the signature algorithm is neither \"Ed\" nor \"ED\"");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return signature_error("the third line does not begin with \"trusted comment: \"");
  }
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_exact<64>(lines[3]);
  if (!global) return signature_error("the fourth line is not base64 of 64 bytes");
  signature.global_signature = *global;
  return signature;
}

Result<MinisignCheck, std::string> prepare_signature_check(std::string_view signature_text,
                                                           std::string_view public_key_setting) {
  // sodium_init returns 0 on the first call and 1 on later ones, so only a negative value is a
  // failure, and calling it on every check keeps working.
  if (sodium_init() < 0) return fail(std::string("the signature library could not be initialised"));
  // The key is read first, so a bad key setting is reported even when the signature is bad too.
  auto key = parse_public_key(public_key_setting);
  if (!key) return fail(std::move(key).error());
  auto signature = parse_signature(signature_text);
  if (!signature) return fail(std::move(signature).error());
  // The ids are compared as their raw eight bytes; the message shows both in the key files' hex
  // form.
  if (signature->key_id != key->key_id) {
    return fail(fmt::format(
        "the update was signed with another key: the signature names key {}, the update public key is {}",
        key_id_hex(signature->key_id), key_id_hex(key->key_id)));
  }
  return MinisignCheck{*key, std::move(*signature)};
}

Result<std::monostate, std::string> verify_package(std::span<const std::uint8_t> package, const MinisignCheck& check) {
  const MinisignSignature& signature = check.signature;
  const MinisignPublicKey& key = check.key;
  bool valid = false;
  // For "ED" the signature covers the 64-byte unkeyed BLAKE2b digest (crypto_generichash_BYTES_MAX
  // is 64); for "Ed" it covers the package bytes themselves. parse_signature admits no third
  // marker.
  if (signature.algorithm == kEdPrehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
    valid = verify(signature.signature, digest, key.key);
  } else {
    valid = verify(signature.signature, package, key.key);
  }
  if (!valid) return fail(std::string("the update signature does not match the package"));

  // The global signature binds the trusted comment to this signature.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!verify(signature.global_signature, signed_comment, key.key)) {
    return fail(std::string("the trusted comment of the update signature does not match its signature"));
  }
  return std::monostate{};
}

Result<std::monostate, std::string> verify_update_signature(std::span<const std::uint8_t> package,
                                                            std::string_view signature_text,
                                                            std::string_view public_key_setting) {
  auto check = prepare_signature_check(signature_text, public_key_setting);
  if (!check) return fail(std::move(check).error());
  return verify_package(package, *check);
}

}  // namespace korvel
