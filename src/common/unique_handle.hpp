#pragma once
// One owner for every operating-system handle: the handle is released exactly once, when its owner
// goes, so no error path has to remember to close it. Each kind of handle is a small traits type
// naming its empty value and how it is released.

#include <utility>

namespace korvel {

template <typename Traits>
class UniqueHandle {
 public:
  using handle_type = typename Traits::handle_type;

  UniqueHandle() noexcept = default;
  explicit UniqueHandle(handle_type handle) noexcept : handle_(handle) {}
  ~UniqueHandle() { reset(); }

  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  handle_type get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != Traits::empty(); }

  // Gives the handle up without releasing it.
  [[nodiscard]] handle_type release() noexcept { return std::exchange(handle_, Traits::empty()); }

  // Releases the handle held (if any) and takes `handle`.
  void reset(handle_type handle = Traits::empty()) noexcept {
    const handle_type old = std::exchange(handle_, handle);
    if (old != Traits::empty()) Traits::close(old);
  }

  // For an API that returns the handle through an out-parameter: releases what is held and
  // hands out the slot.
  handle_type* put() noexcept {
    reset();
    return &handle_;
  }

 private:
  handle_type handle_ = Traits::empty();
};

}  // namespace korvel
