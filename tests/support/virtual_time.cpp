#include "support/virtual_time.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>

#include <stdexcept>
#include <system_error>

namespace korvel::testing {

VirtualTime::VirtualTime() : clock_([this] { settle(); }) {}

void VirtualTime::spawn(asio::awaitable<void> task, std::string name) {
  asio::co_spawn(io_, std::move(task), keep_failure(std::move(name)));
  settle();
}

void VirtualTime::spawn(asio::awaitable<void> task, asio::cancellation_signal& cancel, std::string name) {
  asio::co_spawn(io_, std::move(task), asio::bind_cancellation_slot(cancel.slot(), keep_failure(std::move(name))));
  settle();
}

std::function<void(std::exception_ptr)> VirtualTime::keep_failure(std::string name) {
  return [this, name = std::move(name)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      // The same word on every system for a cancelled wait.
      failures_.push_back(name + ": " + (e.code() == asio::error::operation_aborted ? "aborted" : e.what()));
    } catch (const std::exception& e) {
      failures_.push_back(name + ": " + e.what());
    } catch (...) {
      failures_.push_back(name + ": unknown exception");
    }
  };
}

void VirtualTime::settle() {
  // Pending waits keep the context from running out of work, so poll rather than run.
  for (;;) {
    io_.restart();
    if (io_.poll() == 0) break;
  }
}

}  // namespace korvel::testing
