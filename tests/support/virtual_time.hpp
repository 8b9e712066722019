#pragma once
// Virtual time for tests: one io_context run on the test's thread and a ManualClock that settles it.

#include "runtime/clock.hpp"

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace korvel::testing {

class VirtualTime {
 public:
  VirtualTime();

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  rt::ManualClock& clock() { return clock_; }

  // Starts `task` on the io_context; an exception escaping it is kept in `failures()`.
  void spawn(asio::awaitable<void> task, std::string name = "task");
  // As `spawn`; emitting `cancel` cancels the task.
  void spawn(asio::awaitable<void> task, asio::cancellation_signal& cancel, std::string name = "task");

  // Runs every ready handler, and those they make ready, until nothing is ready.
  void settle();

  // Moves virtual time forward by `d`, deadline by deadline, settling at each.
  void advance(rt::Duration d) { clock_.advance(d); }

  // "name: what" for every spawned task that ended with an exception ("name: aborted" when cancelled).
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  asio::io_context io_;
  rt::ManualClock clock_;
  std::function<void(std::exception_ptr)> keep_failure(std::string name);

  std::vector<std::string> failures_;
};

}  // namespace korvel::testing
