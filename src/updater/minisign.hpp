#pragma once
// Verification of release packages against the update-signature public key, in the format of the
// minisign tool: "Ed" signs the bytes, "ED" signs their BLAKE2b-512 digest.

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace korvel {

struct MinisignPublicKey {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// `setting` is the base64 of the key file's text (the "pubkey" setting).
Result<MinisignPublicKey, std::string> parse_public_key(std::string_view setting);

// `text` is the base64 of the signature file's text, as the manifest carries it.
Result<MinisignSignature, std::string> parse_signature(std::string_view text);

// A signature read and matched against the public key, ready to check a package with.
struct MinisignCheck {
  MinisignPublicKey key;
  MinisignSignature signature;
};

// Reads both texts and checks that the signature names the public key's id. Everything that can
// be told without the package, so a download that could never be installed is not started.
Result<MinisignCheck, std::string> prepare_signature_check(std::string_view signature_text,
                                                           std::string_view public_key_setting);

// Success, or the reason the package must not be installed.
Result<std::monostate, std::string> verify_package(std::span<const std::uint8_t> package, const MinisignCheck& check);

// Both steps above in one.
Result<std::monostate, std::string> verify_update_signature(std::span<const std::uint8_t> package,
                                                            std::string_view signature_text,
                                                            std::string_view public_key_setting);

}  // namespace korvel
