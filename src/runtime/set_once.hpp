#pragma once
// A slot filled at most once; readers look without waiting and never see it change afterwards.

#include <atomic>
#include <memory>
#include <new>
#include <utility>

namespace korvel::rt {

template <typename T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;
  ~SetOnce() {
    if (state_.load(std::memory_order_acquire) == kSet) std::destroy_at(ptr());
  }

  // Stores `value` unless the slot is already filled (or being filled); then the offered value is
  // dropped, the first stays and the result is false.
  bool set(T value) {
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) return false;
    try {
      ::new (static_cast<void*>(storage_)) T(std::move(value));
    } catch (...) {
      state_.store(kEmpty, std::memory_order_release);
      throw;
    }
    state_.store(kSet, std::memory_order_release);
    return true;
  }

  // The stored value, or nullptr while the slot is empty (also while another thread is filling it).
  const T* get() const noexcept { return is_set() ? ptr() : nullptr; }

  bool is_set() const noexcept { return state_.load(std::memory_order_acquire) == kSet; }

 private:
  static constexpr int kEmpty = 0;
  static constexpr int kWriting = 1;
  static constexpr int kSet = 2;

  T* ptr() const noexcept { return std::launder(reinterpret_cast<T*>(const_cast<unsigned char*>(storage_))); }

  std::atomic<int> state_{kEmpty};
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace korvel::rt
