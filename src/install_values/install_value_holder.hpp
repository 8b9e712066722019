#pragma once
// Complete install values waiting for the acquisition run that takes them. Memory only.

#include "cli/install_args.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace korvel {

class InstallValueHolder {
 public:
  explicit InstallValueHolder(std::optional<InstallValues> initial = std::nullopt) : values_(std::move(initial)) {}

  // The newest command wins over values still waiting.
  void replace(InstallValues values) {
    std::lock_guard lock(mutex_);
    values_ = std::move(values);
  }

  std::optional<InstallValues> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(values_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<InstallValues> values_;
};

}  // namespace korvel
