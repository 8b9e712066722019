#pragma once
// A credential store in memory whose faults a test chooses: failing calls (by Windows error code),
// a stored blob of the test's making (an odd length, say), scripted answers to the next reads and
// a hook that runs inside a read after the blob was taken, so a test can hold a read there, and
// one that runs inside a removal before the credential is gone.

#include "token_store/secret_backend.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

class FakeSecretBackend final : public SecretBackend {
 public:
  SecretResult<std::string> get() override {
    std::optional<std::vector<unsigned char>> blob;
    std::optional<SecretResult<std::string>> scripted;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++gets_;
      if (!scripted_gets_.empty()) {
        scripted.emplace(std::move(scripted_gets_.front()));
        scripted_gets_.pop_front();
      } else if (get_failure_) {
        return fail(*get_failure_);
      } else {
        blob = blob_;
      }
      hook = inside_get_;
    }
    if (hook) hook();
    if (scripted) return std::move(*scripted);
    if (!blob) return fail(SecretError::no_entry());
    return decode_secret(*blob);
  }

  SecretResult<void> set(std::string_view token) override {
    std::lock_guard lock(mutex_);
    ++sets_;
    if (set_failure_) return fail(*set_failure_);
    auto blob = encode_secret(token);
    if (!blob) return fail(std::move(blob).error());
    blob_ = std::move(*blob);
    return {};
  }

  SecretResult<void> remove() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = inside_remove_;
    }
    if (hook) hook();  // before the credential is gone
    std::lock_guard lock(mutex_);
    ++removes_;
    if (remove_failure_) return fail(*remove_failure_);
    if (!blob_) return fail(SecretError::no_entry());
    blob_.reset();
    return {};
  }

  // Test controls.
  void store(std::string_view token) {
    auto blob = encode_secret(token);
    std::lock_guard lock(mutex_);
    blob_ = std::move(*blob);
  }
  void store_blob(std::vector<unsigned char> blob) {
    std::lock_guard lock(mutex_);
    blob_ = std::move(blob);
  }
  void fail_get(std::optional<SecretError> failure) { std::lock_guard lock(mutex_); get_failure_ = std::move(failure); }
  void fail_set(std::optional<SecretError> failure) { std::lock_guard lock(mutex_); set_failure_ = std::move(failure); }
  void fail_remove(std::optional<SecretError> failure) { std::lock_guard lock(mutex_); remove_failure_ = std::move(failure); }
  void script_get(SecretResult<std::string> answer) {
    std::lock_guard lock(mutex_);
    scripted_gets_.push_back(std::move(answer));
  }
  void on_get(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    inside_get_ = std::move(hook);
  }
  void on_remove(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    inside_remove_ = std::move(hook);
  }
  std::optional<std::string> stored() const {
    std::lock_guard lock(mutex_);
    if (!blob_) return std::nullopt;
    auto token = decode_secret(*blob_);
    return token ? std::optional<std::string>(*token) : std::nullopt;
  }
  int gets() const { std::lock_guard lock(mutex_); return gets_; }
  int sets() const { std::lock_guard lock(mutex_); return sets_; }
  int removes() const { std::lock_guard lock(mutex_); return removes_; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<unsigned char>> blob_;
  std::optional<SecretError> get_failure_;
  std::optional<SecretError> set_failure_;
  std::optional<SecretError> remove_failure_;
  std::deque<SecretResult<std::string>> scripted_gets_;
  std::function<void()> inside_get_;
  std::function<void()> inside_remove_;
  int gets_ = 0;
  int sets_ = 0;
  int removes_ = 0;
};

}  // namespace korvel::testing
