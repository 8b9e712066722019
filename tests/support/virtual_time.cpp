#include "support/virtual_time.hpp"

#include <asio/co_spawn.hpp>

#include <stdexcept>

namespace korvel::testing {

VirtualTime::VirtualTime() : clock_([this] { settle(); }) {}

void VirtualTime::spawn(asio::awaitable<void> task, std::string name) {
  asio::co_spawn(io_, std::move(task), [this, name = std::move(name)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      failures_.push_back(name + ": " + e.what());
    } catch (...) {
      failures_.push_back(name + ": unknown exception");
    }
  });
  settle();
}

void VirtualTime::settle() {
  // Pending waits keep the context from running out of work, so poll rather than run.
  for (;;) {
    io_.restart();
    if (io_.poll() == 0) break;
  }
}

}  // namespace korvel::testing
