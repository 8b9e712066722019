/*
 * Keeps each token entry's token in a mutex-guarded memory cache in front of its secret backend,
 * and picks the token a request carries. get serves the cache, or else reads the backend and fills
 * the cache only if no set or delete ran during the read. It judges that by a generation counter
 * and a count of deletes in flight, which set, remove and get share under one lock. set fills the
 * cache before writing and reads the credential back only to log the outcome. remove empties the
 * cache before removing the credential, and backend failures become client errors through
 * keychain_result.
 */
#include "token_store/credential_store.hpp"

#include "common/text.hpp"
#include "log/log.hpp"

#include <utility>

namespace korvel {

namespace {
constexpr std::string_view kTarget = kTokenStoreTarget;
}  // namespace

// Only NoEntry maps to NoToken; NoAccess, Platform, BadEncoding and TooLong all become Keychain
// errors that carry the backend's text.
ClientError keychain_result(const SecretError& failure) {
  if (failure.kind == SecretError::Kind::NoEntry) return ClientError::no_token("No token in keychain");
  return ClientError::keychain("Failed to get token: " + failure.text);
}

KeychainEntry::KeychainEntry(std::string name, std::shared_ptr<SecretBackend> backend)
    : name_(std::move(name)), backend_(std::move(backend)) {}

void KeychainEntry::set_cache(std::string_view token) {
  std::lock_guard lock(mutex_);
  cache_.emplace(token);
  ++generation_;
}

ClientResult<std::string> KeychainEntry::get() {
  std::optional<std::string> cached;
  std::uint64_t generation = 0;
  {
    // The cache and generation are copied under the lock, and the backend read below runs without
    // it, so a slow read never blocks set or remove.
    std::lock_guard lock(mutex_);
    cached = cache_;
    generation = generation_;
  }
  if (cached) {
    log::debug(kTarget, "[{}] Token retrieved from memory cache ({})", name_, token_preview(*cached));
    return std::move(*cached);
  }

  log::debug(kTarget, "[{}] Memory cache empty, attempting keychain read", name_);
  auto read = backend_->get();
  if (!read) {
    const SecretError& failure = read.error();
    if (failure.kind == SecretError::Kind::NoEntry) {
      log::info(kTarget, "[{}] No token in OS keychain (signed-out state)", name_);
    } else {
      log::error(kTarget, "[{}] OS keychain read failed: {}", name_, failure.text);
    }
    return fail(keychain_result(failure));
  }

  // A set or delete that overlapped the read may have made what was read stale: it neither fills
  // the cache nor is handed out. What the cache holds now is newer. A set always fills the cache,
  // so an empty one means the last change was a delete, and the token read may be the one it took.
  bool filled = false;
  std::optional<std::string> newer;
  {
    std::lock_guard lock(mutex_);
    // E.g. get copies generation 3 and an empty cache. A remove then bumps it to 4, removes the
    // credential and bumps it to 5. The token read here, possibly taken before the removal, fails
    // this test, and with the cache empty it ends as no token.
    if (generation_ == generation && deletes_in_flight_ == 0) {
      cache_ = *read;
      filled = true;
    } else {
      newer = cache_;
    }
  }
  if (filled) {
    log::info(kTarget, "[{}] Token retrieved from OS keychain ({}), backfilling memory cache", name_,
              token_preview(*read));
    return std::move(read).value();
  }
  if (newer) {
    log::debug(kTarget, "[{}] Token retrieved from OS keychain ({}); entry set meanwhile, serving the newer token ({})",
               name_, token_preview(*read), token_preview(*newer));
    // The losing copy is zeroed before it is dropped.
    wipe_secret(*read);
    return std::move(*newer);
  }
  log::debug(kTarget, "[{}] Token retrieved from OS keychain ({}); entry deleted meanwhile, no token", name_,
             token_preview(*read));
  wipe_secret(*read);
  return fail(keychain_result(SecretError::no_entry()));
}

ClientResult<void> KeychainEntry::set(std::string_view token) {
  // The cache is filled first, so a get racing with the write already sees the new token, and a
  // failing write below still leaves the token served from memory.
  set_cache(token);

  if (auto written = backend_->set(token); !written) {
    log::warn(kTarget, "[{}] Failed to persist token to OS keychain (in-memory store still active): {}", name_,
              written.error().text);
    return {};
  }
  log::info(kTarget, "[{}] Token persisted to OS keychain ({})", name_, token_preview(token));

  // The read-back only feeds the log; none of its outcomes changes the result.
  auto read_back = backend_->get();
  if (!read_back) {
    log::warn(kTarget, "[{}] Keychain read-back failed immediately after write: {}", name_, read_back.error().text);
  } else if (*read_back == token) {
    log::info(kTarget, "[{}] Keychain read-back confirmed ({})", name_, token_preview(token));
  } else {
    log::warn(kTarget, "[{}] Keychain read-back returned different token: expected {}, got {}", name_,
              token_preview(token), token_preview(*read_back));
  }
  if (read_back) wipe_secret(*read_back);
  return {};
}

ClientResult<void> KeychainEntry::remove() {
  {
    std::lock_guard lock(mutex_);
    cache_.reset();
    ++generation_;
    ++deletes_in_flight_;
  }
  auto removed = backend_->remove();
  {
    std::lock_guard lock(mutex_);
    --deletes_in_flight_;
    // This bump covers a get that copied the generation while the delete was in flight and whose
    // read ends after it: the count is back to zero, but the generation no longer matches.
    ++generation_;
  }
  if (removed) {
    log::info(kTarget, "[{}] Token deleted from OS keychain", name_);
  } else if (removed.error().kind == SecretError::Kind::NoEntry) {
    log::info(kTarget, "[{}] No token in OS keychain to delete", name_);
  } else {
    log::warn(kTarget, "[{}] Failed to delete token from OS keychain: {}", name_, removed.error().text);
  }
  return {};
}

// Goes straight to the backend, with no lock and no cache, so it shows the credential even while
// the cache holds a different token.
ClientResult<std::string> KeychainEntry::get_raw() {
  auto read = backend_->get();
  if (!read) return fail(keychain_result(read.error()));
  return std::move(read).value();
}

CredentialStore create_credential_store() {
  auto entry = [](std::string_view name) -> std::shared_ptr<TokenEntry> {
    // Each entry gets its own backend, bound to the entry's name.
    return std::make_shared<KeychainEntry>(std::string(name), make_system_secret_backend(std::string(name)));
  };
  return CredentialStore{entry(kUserTokenEntry), entry(kDeviceTokenEntry)};
}

ClientResult<CurrentToken> current_token(const CredentialStore& store) {
  auto device = store.device_token->get();
  if (device) return CurrentToken{TokenKind::Device, std::move(device).value()};

  auto user = store.user_token->get();
  if (user) return CurrentToken{TokenKind::Legacy, std::move(user).value()};
  // If the user token is merely absent, the device token's error is returned instead, so a device
  // keychain failure is not hidden by a missing user token; if both are absent, the device NoToken
  // comes back.
  if (user.error().kind == ClientError::Kind::NoToken) return fail(std::move(device).error());
  return fail(std::move(user).error());
}

}  // namespace korvel
