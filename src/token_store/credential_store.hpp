#pragma once
// The program's two tokens: each in a token entry, a memory cache in front of one credential of
// the system's credential store.

#include "http_client/client_error.hpp"
#include "token_store/secret_backend.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr std::string_view kTokenStoreTarget = "korvel_companion_lib::token_store";

class TokenEntry {
 public:
  virtual ~TokenEntry() = default;
  // The token, from memory or else from the credential store (which then fills the cache).
  // Fails with NoToken or Keychain.
  virtual ClientResult<std::string> get() = 0;
  // Stores the token in memory first, then persists it.
  virtual ClientResult<void> set(std::string_view token) = 0;
  // Forgets the token in memory and removes the credential ("delete").
  virtual ClientResult<void> remove() = 0;
  // What the credential store holds, past the cache; neither reads nor fills it and logs nothing.
  virtual ClientResult<std::string> get_raw() = 0;
};

class KeychainEntry final : public TokenEntry {
 public:
  KeychainEntry(std::string name, std::shared_ptr<SecretBackend> backend);

  ClientResult<std::string> get() override;
  // Always succeeds: a failed write is logged and the token keeps serving from memory.
  ClientResult<void> set(std::string_view token) override;
  // Always succeeds: a failed removal is logged.
  ClientResult<void> remove() override;
  ClientResult<std::string> get_raw() override;

  const std::string& name() const { return name_; }

 private:
  // Copies the token into the cache and marks the entry as changed.
  void set_cache(std::string_view token);

  const std::string name_;
  const std::shared_ptr<SecretBackend> backend_;
  std::mutex mutex_;
  std::optional<std::string> cache_;
  // Bumped by every set and delete (a delete bumps it again once the credential is gone), so a
  // read of the credential store that raced with one of them neither puts its (now stale) token
  // back into the cache nor returns it.
  std::uint64_t generation_ = 0;
  // Deletes whose removal of the credential is under way: the cache is already empty, so a read
  // made meanwhile may still see the credential and must neither fill the cache with it nor
  // return it.
  std::uint32_t deletes_in_flight_ = 0;
};

struct CredentialStore {
  std::shared_ptr<TokenEntry> user_token;
  std::shared_ptr<TokenEntry> device_token;
};

inline constexpr std::string_view kUserTokenEntry = "user-token";
inline constexpr std::string_view kDeviceTokenEntry = "device-token";

// Both entries over the system's credential store, with empty caches. No input or output.
CredentialStore create_credential_store();

// A credential-store failure as the error callers see: no entry is NoToken, anything else Keychain.
ClientError keychain_result(const SecretError& failure);

struct CurrentToken {
  TokenKind kind;
  std::string token;
  friend bool operator==(const CurrentToken&, const CurrentToken&) = default;
};

// The token a request carries: the device token if there is one, else the user token.
ClientResult<CurrentToken> current_token(const CredentialStore& store);

}  // namespace korvel
