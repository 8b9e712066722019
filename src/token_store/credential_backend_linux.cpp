// The Linux stand-in for the Credential Manager: credentials live in this process's memory only,
// so tokens do not survive a restart, and no token is ever written to a file. Records keep the
// Windows form (UTF-16 blob, same limits) so the stand-in fails where Windows would.

#include "token_store/secret_backend.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace korvel {

namespace {

class MemoryVault {
 public:
  static MemoryVault& instance() {
    static MemoryVault vault;
    return vault;
  }

  SecretResult<std::vector<unsigned char>> read(const std::string& target) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(target);
    if (it == records_.end()) return fail(SecretError::no_entry());
    return it->second;
  }

  void write(const std::string& target, std::vector<unsigned char> blob) {
    std::lock_guard lock(mutex_);
    auto& slot = records_[target];
    wipe_secret(slot);
    slot = std::move(blob);
  }

  bool erase(const std::string& target) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(target);
    if (it == records_.end()) return false;
    wipe_secret(it->second);
    records_.erase(it);
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<unsigned char>> records_;
};

class MemorySecretBackend final : public SecretBackend {
 public:
  explicit MemorySecretBackend(std::string entry_name) : entry_name_(std::move(entry_name)) {}

  SecretResult<std::string> get() override {
    auto blob = MemoryVault::instance().read(credential_target_name(entry_name_));
    if (!blob) return fail(std::move(blob).error());
    auto token = decode_secret(*blob);
    wipe_secret(*blob);
    return token;
  }

  SecretResult<void> set(std::string_view token) override {
    const auto target = credential_target_name(entry_name_);
    if (auto checked = check_credential_attributes(entry_name_, target, {}, {}); !checked) return checked;
    auto blob = encode_secret(token);
    if (!blob) return fail(std::move(blob).error());
    MemoryVault::instance().write(target, std::move(*blob));
    return {};
  }

  SecretResult<void> remove() override {
    if (!MemoryVault::instance().erase(credential_target_name(entry_name_))) return fail(SecretError::no_entry());
    return {};
  }

 private:
  std::string entry_name_;
};

}  // namespace

std::shared_ptr<SecretBackend> make_system_secret_backend(std::string entry_name) {
  return std::make_shared<MemorySecretBackend>(std::move(entry_name));
}

}  // namespace korvel
