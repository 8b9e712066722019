#pragma once
// Peers of the acquisition runs for tests on virtual time: a token API whose answers the test
// gives (queued ahead, or to a call that is waiting), a scheduler that records what it was asked,
// and token entries over in-memory credential stores.

#include "enrollment/acquisition.hpp"
#include "runtime/channel.hpp"
#include "support/virtual_time.hpp"
#include "token_store/credential_store.hpp"
#include "token_store/fake_secret_backend.hpp"

#include <asio/co_spawn.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

inline ClientResult<TokenReply> issued(std::string token) { return TokenReply{TokenReply::Issued{std::move(token)}}; }
inline ClientResult<TokenReply> refused(std::uint16_t status, std::optional<std::string> code = std::nullopt) {
  return TokenReply{TokenReply::Refused{status, std::move(code)}};
}
inline ClientResult<TokenReply> network_error(std::string message) { return fail(ClientError::network(std::move(message))); }

class ScriptedTokenApi final : public TokenApi {
 public:
  // Answers the next calls at once, in order.
  void queue(ClientResult<TokenReply> answer) { queued_.push_back(std::move(answer)); }
  // Answers the oldest waiting call; false when none waits.
  bool answer(ClientResult<TokenReply> reply) {
    if (waiting_.empty()) return false;
    auto channel = waiting_.front();
    waiting_.pop_front();
    channel.send(std::move(reply));
    return true;
  }
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t calls() const { return enrolls.size() + exchanges.size(); }

  asio::awaitable<ClientResult<TokenReply>> enroll(EnrollRequest request) override {
    enrolls.push_back(std::move(request));
    co_return co_await next();
  }
  asio::awaitable<ClientResult<TokenReply>> exchange_legacy_token(LegacyTokenExchangeRequest request) override {
    exchanges.push_back(std::move(request));
    co_return co_await next();
  }

  std::vector<EnrollRequest> enrolls;
  std::vector<LegacyTokenExchangeRequest> exchanges;

 private:
  asio::awaitable<ClientResult<TokenReply>> next() {
    if (!queued_.empty()) {
      auto answer = std::move(queued_.front());
      queued_.pop_front();
      co_return answer;
    }
    rt::Channel<ClientResult<TokenReply>> channel;
    waiting_.push_back(channel);
    auto reply = co_await channel.receive();
    co_return std::move(*reply);
  }

  std::deque<ClientResult<TokenReply>> queued_;
  std::deque<rt::Channel<ClientResult<TokenReply>>> waiting_;
};

class RecordingScheduler final : public RunScheduler {
 public:
  void update_auth(AuthState auth) override { updates.push_back(auth); }
  void reset_auth(AuthState auth) override { resets.push_back(auth); }
  asio::awaitable<ClientResult<void>> run_ping() override {
    ++pings;
    if (ping_failure) co_return fail(*ping_failure);
    co_return ClientResult<void>{};
  }

  std::vector<AuthState> updates;
  std::vector<AuthState> resets;
  int pings = 0;
  std::optional<ClientError> ping_failure;
};

// A token entry whose writes or removals the test can make fail; reads go to the real entry.
class FaultyEntry final : public TokenEntry {
 public:
  explicit FaultyEntry(std::shared_ptr<TokenEntry> inner) : inner_(std::move(inner)) {}
  ClientResult<std::string> get() override { return inner_->get(); }
  ClientResult<void> set(std::string_view token) override {
    if (set_failure) return fail(*set_failure);
    return inner_->set(token);
  }
  ClientResult<void> remove() override {
    if (after_remove) std::exchange(after_remove, nullptr)();
    if (remove_failure) return fail(*remove_failure);
    return inner_->remove();
  }
  ClientResult<std::string> get_raw() override {
    auto read = inner_->get_raw();
    if (after_get_raw) std::exchange(after_get_raw, nullptr)();
    return read;
  }

  std::optional<ClientError> set_failure;
  std::optional<ClientError> remove_failure;
  // Each runs once: after the next get_raw has read the store and before it answers; before the
  // next removal.
  std::function<void()> after_get_raw;
  std::function<void()> after_remove;

 private:
  std::shared_ptr<TokenEntry> inner_;
};

// Both token entries as the program has them, each over an in-memory credential store.
struct TestTokens {
  std::shared_ptr<FakeSecretBackend> user_backend = std::make_shared<FakeSecretBackend>();
  std::shared_ptr<FakeSecretBackend> device_backend = std::make_shared<FakeSecretBackend>();
  std::shared_ptr<FaultyEntry> user =
      std::make_shared<FaultyEntry>(std::make_shared<KeychainEntry>("user-token", user_backend));
  std::shared_ptr<FaultyEntry> device =
      std::make_shared<FaultyEntry>(std::make_shared<KeychainEntry>("device-token", device_backend));

  std::shared_ptr<CredentialStore> store() const { return std::make_shared<CredentialStore>(CredentialStore{user, device}); }
};

// Starts `task` on the virtual-time context without running it yet; escaped exceptions are kept.
inline void start_later(VirtualTime& vt, std::vector<std::string>& failures, asio::awaitable<void> task) {
  asio::co_spawn(vt.io(), std::move(task), [&failures](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
  });
}

}  // namespace korvel::testing
