#pragma once
// The asynchronous runtime: a pool of worker threads for tasks and a separate pool for blocking calls.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace korvel::rt {

// Starts `task` on its own strand of `executor`; an exception escaping it is logged as an error
// with the task's name, never swallowed.
void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string_view name);

class Runtime {
 public:
  // Zero means: as many workers as hardware threads (at least 2); blocking pool likewise (at least 2).
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 0);
  // Stops both pools and joins them. The program itself never destroys its runtime: it ends the
  // process with tasks still running, so create it with `new` and leave it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() const;
  asio::any_io_executor blocking_executor() const;
  std::size_t worker_count() const noexcept { return workers_; }

  void spawn(asio::awaitable<void> task, std::string_view name) const;

  // Runs `f` on the blocking pool and resumes the caller on its own executor with the result or
  // the exception `f` threw.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) const {
    return run_blocking_on(blocking_executor(), std::move(f));
  }

  template <typename F>
  static asio::awaitable<std::invoke_result_t<F&>> run_blocking_on(asio::any_io_executor pool, F f);

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
  std::size_t workers_;
};

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::run_blocking_on(asio::any_io_executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [pool](auto handler, F fn) {
          auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          asio::post(pool, [handler = std::move(handler), fn = std::move(fn), work]() mutable {
            std::exception_ptr error;
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(work, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          });
        },
        asio::use_awaitable, std::move(f));
  } else {
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, std::optional<R>)>(
        [pool](auto handler, F fn) {
          auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          asio::post(pool, [handler = std::move(handler), fn = std::move(fn), work]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
              value.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(work, [handler = std::move(handler), error, value = std::move(value)]() mutable {
              std::move(handler)(error, std::move(value));
            });
          });
        },
        asio::use_awaitable, std::move(f));
    co_return std::move(*result);
  }
}

}  // namespace korvel::rt
