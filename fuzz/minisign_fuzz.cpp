// Feeds arbitrary texts to the public-key and signature readers: the first byte chooses the
// reader and whether the rest is given as it is or as its base64 (the readers take base64, and
// only encoded input reaches the parsing behind the decoder). Besides the sanitizers it checks
// that what a reader accepts writes back to a text it reads the same way, and that a verification
// against an accepted key and signature never succeeds for a package the signature was not made for.

#include "updater/minisign.hpp"

#include <sodium.h>

#include <array>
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

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

template <std::size_t N>
std::string_view view(const std::array<std::uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

void fuzz_key(const std::string& setting) {
  const auto key = korvel::parse_public_key(setting);
  if (!key.ok()) {
    check(key.error().starts_with("invalid update public key: "), "key errors are marked");
    return;
  }
  check(view(key->algorithm) == "Ed", "only Ed25519 keys");
  // The tool's form of the same key reads to the same values.
  std::string id;
  for (auto it = key->key_id.rbegin(); it != key->key_id.rend(); ++it) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    id += kHex[*it >> 4];
    id += kHex[*it & 15];
  }
  const std::string raw = std::string(view(key->algorithm)) + std::string(view(key->key_id)) + std::string(view(key->key));
  const auto again = korvel::parse_public_key(base64("untrusted comment: minisign public key " + id + "\n" + base64(raw) + "\n"));
  check(again.ok() && again->key_id == key->key_id && again->key == key->key, "a key writes back");
}

void fuzz_signature(const std::string& text) {
  const auto signature = korvel::parse_signature(text);
  if (!signature.ok()) return;
  check(view(signature->algorithm) == "Ed" || view(signature->algorithm) == "ED", "only the two kinds");
  check(signature->trusted_comment.find('\n') == std::string::npos, "a comment is one line");
  const std::string line = std::string(view(signature->algorithm)) + std::string(view(signature->key_id)) +
                           std::string(view(signature->signature));
  // The comment line ends with "\r\n", so a carriage return at the comment's end stays its own.
  const auto again = korvel::parse_signature(base64("c\n" + base64(line) + "\ntrusted comment: " +
                                                    signature->trusted_comment + "\r\n" +
                                                    base64(view(signature->global_signature)) + "\n"));
  check(again.ok() && again->signature == signature->signature && again->key_id == signature->key_id &&
            again->trusted_comment == signature->trusted_comment &&
            again->global_signature == signature->global_signature,
        "a signature writes back");
  // A key with the signature's id: the readers agree, and a made-up signature never verifies.
  std::string raw = "Ed" + std::string(view(signature->key_id)) + std::string(32, '\x42');
  std::string id;
  for (auto it = signature->key_id.rbegin(); it != signature->key_id.rend(); ++it) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    id += kHex[*it >> 4];
    id += kHex[*it & 15];
  }
  const std::string key = base64("untrusted comment: minisign public key " + id + "\n" + base64(raw) + "\n");
  static constexpr std::uint8_t kPackage[] = {'M', 'Z', 0, 1, 2, 3};
  const auto verified = korvel::verify_update_signature(kPackage, text, key);
  check(!verified.ok(), "a made-up signature does not verify");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: fuzz_key(rest); break;
    case 1: fuzz_key(base64(rest)); break;
    case 2: fuzz_signature(rest); break;
    default: fuzz_signature(base64(rest)); break;
  }
  return 0;
}
