/*
 * Keeps autostart values in two in-process maps keyed by (key, name), behind one mutex, and hands
 * out one shared instance through user_registry, so enable_autostart runs unchanged on Linux and
 * its writes can be read back.
 */
#include "lib/autostart.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace korvel {
namespace {

// Linux has no registry: the stand-in keeps the values the Windows program would write, so the
// same code path runs and can be inspected.
class StandInRegistry final : public UserRegistry {
 public:
  Result<void, std::string> write_string(std::string_view key, std::string_view name, std::string_view data) override {
    std::lock_guard lock(mutex_);
    strings_[{std::string(key), std::string(name)}] = std::string(data);
    return {};
  }

  Result<bool, std::string> write_binary_if_key_opens(std::string_view key, std::string_view name,
                                                      const std::vector<std::uint8_t>& data) override {
    std::lock_guard lock(mutex_);
    // Every key counts as openable here, so the binary write always lands and reports true; the
    // Windows registry reports false for a key it cannot open.
    binaries_[{std::string(key), std::string(name)}] = data;
    return true;
  }

  std::optional<std::string> read_string(std::string_view key, std::string_view name) override {
    std::lock_guard lock(mutex_);
    auto it = strings_.find({std::string(key), std::string(name)});
    return it == strings_.end() ? std::nullopt : std::optional(it->second);
  }

  std::optional<std::vector<std::uint8_t>> read_binary(std::string_view key, std::string_view name) override {
    std::lock_guard lock(mutex_);
    auto it = binaries_.find({std::string(key), std::string(name)});
    return it == binaries_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  using Key = std::pair<std::string, std::string>;
  // Guards both maps, since the single instance from user_registry can be reached from any thread.
  std::mutex mutex_;
  std::map<Key, std::string> strings_;
  std::map<Key, std::vector<std::uint8_t>> binaries_;
};

}  // namespace

UserRegistry& user_registry() {
  // A function-local static, built on the first call; every caller shares its values until the
  // process ends.
  static StandInRegistry registry;
  return registry;
}

}  // namespace korvel
