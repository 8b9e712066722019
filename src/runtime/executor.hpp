#pragma once
// The asynchronous runtime: a small pool of worker threads for tasks and a separate, elastic pool
// for blocking calls.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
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
  // Tasks only wait and hand their slow calls to the blocking pool, so two workers are plenty
  // whatever the core count, and two rather than one keep a task that computes for a moment from
  // holding up the others.
  static constexpr std::size_t kDefaultWorkers = 2;
  // The blocking pool starts a thread when a call arrives and no thread is idle, up to this many
  // (a few stalled requests must not hold up credential reads and device scans); beyond it calls queue.
  static constexpr std::size_t kDefaultBlockingThreads = 64;
  // A blocking thread idle this long ends.
  static constexpr std::chrono::milliseconds kDefaultBlockingIdle{10'000};

  // Zero means the default for that pool.
  explicit Runtime(std::size_t workers = 0, std::size_t max_blocking_threads = 0,
                   std::chrono::milliseconds blocking_idle = kDefaultBlockingIdle);
  // Stops both pools: queued calls of the blocking pool are dropped, running ones are waited for,
  // and every thread is joined. The program itself never destroys its runtime: it ends the
  // process with tasks still running, so create it with `new` and leave it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() const;
  asio::any_io_executor blocking_executor() const;
  std::size_t worker_count() const noexcept { return workers_; }
  // Threads of the blocking pool alive now, busy or idle.
  std::size_t blocking_thread_count() const;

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
