#pragma once
// Seams of the ping scheduler for tests: a scripted service that can hold a ping at a gate, a
// token entry in memory with a hook after each read, and a log sink with a hook per line.

#include "http_client/http_client.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"
#include "ping_scheduler/ping_scheduler.hpp"
#include "runtime/channel.hpp"
#include "support/virtual_time.hpp"
#include "token_store/credential_store.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::testing {

class FakePingApi final : public PingApi {
 public:
  struct Call {
    TokenKind kind;
    std::string token;
  };

  // Answers in order; once they run out every ping succeeds with an empty answer.
  void answer(ClientResult<PingResponse> result) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(result));
  }
  // While held, each ping waits at the gate until `release` lets one through.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() { gate_.send(1); }
  void open() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    gate_.send(1);
  }
  // Runs when a ping is sent, before the gate.
  void on_send(std::function<void()> hook) { on_send_ = std::move(hook); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t sent() const { return calls().size(); }

  asio::awaitable<ClientResult<PingResponse>> send_ping(TokenKind kind, std::string token) override {
    bool held = false;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({kind, token});
      held = held_;
    }
    if (on_send_) on_send_();
    if (held) co_await gate_.receive();
    std::lock_guard lock(mutex_);
    if (answers_.empty()) co_return PingResponse{};
    auto result = std::move(answers_.front());
    answers_.pop_front();
    co_return result;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<ClientResult<PingResponse>> answers_;
  std::vector<Call> calls_;
  bool held_ = false;
  rt::Channel<int> gate_;
  std::function<void()> on_send_;
};

class MemoryTokenEntry final : public TokenEntry {
 public:
  explicit MemoryTokenEntry(std::optional<std::string> token = std::nullopt) : token_(std::move(token)) {}

  ClientResult<std::string> get() override {
    std::optional<std::string> token;
    std::optional<ClientError> failure;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++gets_;
      token = token_;
      failure = get_failure_;
      hook = after_get_;
    }
    // Outside the lock, so the hook may change this entry.
    if (hook) hook();
    if (failure) return fail(*failure);
    if (!token) return fail(ClientError::no_token("No token in keychain"));
    return *token;
  }
  ClientResult<void> set(std::string_view token) override {
    std::lock_guard lock(mutex_);
    token_ = std::string(token);
    return {};
  }
  ClientResult<void> remove() override {
    std::lock_guard lock(mutex_);
    ++removes_;
    if (remove_failure_) return fail(*remove_failure_);
    token_.reset();
    return {};
  }
  ClientResult<std::string> get_raw() override { return get(); }

  // Stores a token as a sign-in or an enrollment would.
  void store(std::string token) { (void)set(token); }
  void fail_get(std::optional<ClientError> failure) {
    std::lock_guard lock(mutex_);
    get_failure_ = std::move(failure);
  }
  void fail_remove(std::optional<ClientError> failure) {
    std::lock_guard lock(mutex_);
    remove_failure_ = std::move(failure);
  }
  void after_get(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    after_get_ = std::move(hook);
  }
  std::optional<std::string> token() const {
    std::lock_guard lock(mutex_);
    return token_;
  }
  int gets() const {
    std::lock_guard lock(mutex_);
    return gets_;
  }
  int removes() const {
    std::lock_guard lock(mutex_);
    return removes_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
  std::optional<ClientError> get_failure_;
  std::optional<ClientError> remove_failure_;
  std::function<void()> after_get_;
  int gets_ = 0;
  int removes_ = 0;
};

// A scheduler over the fakes, on virtual time.
struct SchedulerRig {
  explicit SchedulerRig(AuthState auth = AuthState::SignedIn, std::optional<std::string> device = "device-tok-1",
                        std::optional<std::string> user = std::nullopt)
      : device_token(std::make_shared<MemoryTokenEntry>(std::move(device))),
        user_token(std::make_shared<MemoryTokenEntry>(std::move(user))),
        scheduler(create_scheduler(api, CredentialStore{user_token, device_token},
                                   SchedulerState{{}, false, false, auth}, vt.executor(), vt.clock())) {}

  // Runs one attempt to its end (the api must not be held).
  ClientResult<void> ping() {
    auto result = std::make_shared<std::optional<ClientResult<void>>>();
    vt.spawn([](std::shared_ptr<PingScheduler> s,
                std::shared_ptr<std::optional<ClientResult<void>>> out) -> asio::awaitable<void> {
      out->emplace(co_await run_ping(std::move(s)));
    }(scheduler, result));
    vt.settle();
    if (!*result) return fail(ClientError::network("attempt did not end"));
    return std::move(**result);
  }

  rt::UtcTime now() { return vt.clock().utc_now(); }

  LogCapture logs;
  VirtualTime vt;
  std::shared_ptr<FakePingApi> api = std::make_shared<FakePingApi>();
  std::shared_ptr<MemoryTokenEntry> device_token;
  std::shared_ptr<MemoryTokenEntry> user_token;
  std::shared_ptr<PingScheduler> scheduler;
};

}  // namespace korvel::testing
