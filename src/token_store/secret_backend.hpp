#pragma once
// The operating system's credential store as seen by one token entry, and the rules of its
// credential records that do not depend on the system: the UTF-16 form of a token, the attribute
// limits and the failure texts.

#include "common/result.hpp"
#include "config/product.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The service half of the program's credential target names ("<entry>.<identifier>").
inline constexpr std::string_view kCredentialService = kIdentifier;

// The token blob limit: 2,560 bytes of UTF-16, that is 1,280 code units.
inline constexpr std::size_t kMaxSecretBytes = 2560;

struct SecretError {
  enum class Kind { NoEntry, NoAccess, Platform, BadEncoding, TooLong };
  Kind kind{};
  // The full text that reaches the log, e.g. "Platform secure storage failure: Windows error code 5".
  std::string text;

  static SecretError no_entry();
  static SecretError no_access(std::string_view os_error);
  static SecretError platform(std::string_view os_error);
  static SecretError bad_encoding();
  static SecretError too_long(std::string_view attribute, std::size_t limit);

  friend bool operator==(const SecretError&, const SecretError&) = default;
};

template <typename T>
using SecretResult = Result<T, SecretError>;

// One credential, bound to its entry name at construction. Every call reaches the system afresh.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual SecretResult<std::string> get() = 0;
  virtual SecretResult<void> set(std::string_view token) = 0;
  // Removes the credential ("delete").
  virtual SecretResult<void> remove() = 0;
};

// The system's credential store for `entry_name`: the Credential Manager on Windows, a
// process-lifetime memory stand-in elsewhere. Creating it does no input or output.
std::shared_ptr<SecretBackend> make_system_secret_backend(std::string entry_name);

// "<entry_name>.<service>".
std::string credential_target_name(std::string_view entry_name, std::string_view service);
// The target of `entry_name` in the system's store: the service is the identifier of this build's
// state, the program's own in the program.
std::string credential_target_name(std::string_view entry_name);

// A Windows error code as the failure it stands for: 1168 is no entry, 1312 no access to the
// store, anything else a platform failure; the placeholder names the error.
SecretError windows_failure(std::uint32_t code);
// "Windows ERROR_NOT_FOUND", ..., or "Windows error code {}".
std::string windows_error_name(std::uint32_t code);

// The checks made before every call: user name, target name, comment and target alias against
// their byte limits (UTF-8 form). The token itself is checked by encode_secret.
SecretResult<void> check_credential_attributes(std::string_view user_name, std::string_view target_name,
                                               std::string_view comment, std::string_view target_alias);

// The token's blob: UTF-16 little-endian code units, no terminating zero, at most 2,560 bytes.
// A token that is not valid UTF-8 cannot be stored and fails with bad encoding.
SecretResult<std::vector<unsigned char>> encode_secret(std::string_view token);
// The token text of a blob; an odd byte count or invalid UTF-16 fails with bad encoding.
SecretResult<std::string> decode_secret(std::span<const unsigned char> blob);

// Overwrites a buffer that held a secret so the copy does not linger in freed memory.
void wipe_secret(std::span<unsigned char> bytes);
void wipe_secret(std::string& text);

}  // namespace korvel
