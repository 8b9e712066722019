/*
 * Holds a T (index 0) or an E (index 1) in one variant. fail() marks an error so that both sides
 * convert implicitly, even when T and E are the same type. Result<void, E> keeps only an error and
 * a flag. Reaching the wrong side is caught only by assert.
 */
#pragma once
// A value or an error, for operations that report failure as a value (nothing is thrown).

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvel {

template <typename E>
struct Failure {
  E error;
};
template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // fail() decays its argument, so fail("text") yields a Failure<const char*> whose pointer
  // becomes the std::string error here.
  template <typename F>
  Result(Failure<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(state_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename F>
  Result(Failure<F> failure) : error_(std::move(failure.error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  // E must be default-constructible, since a successful Result still holds one.
  E error_{};
  bool failed_ = false;
};

}  // namespace korvel
