#pragma once
// Runs a coroutine on a multi-threaded executor and lets the test thread wait for its end.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>

namespace korvel::testing {

// Starts `task` on its own strand of `executor`; the future carries its end or its exception.
inline std::future<void> start_on(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::co_spawn(asio::make_strand(executor), std::move(task), [done](std::exception_ptr error) {
    if (error)
      done->set_exception(error);
    else
      done->set_value();
  });
  return future;
}

// A generous bound on a wait that must end; only a hang ever reaches it.
inline constexpr std::chrono::seconds kHangGuard{60};

}  // namespace korvel::testing
