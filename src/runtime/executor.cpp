#include "runtime/executor.hpp"

#include "common/text.hpp"
#include "log/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <string>
#include <thread>

namespace korvel::rt {

namespace {

constexpr std::string_view kTarget = "korvel_companion_lib::runtime";

std::size_t pool_size(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string_view name) {
  // A strand per task: the branches of a select inside it never run at the same time, so a
  // cancellation never races the initiation of the operation it cancels.
  asio::co_spawn(asio::make_strand(executor), std::move(task), [name = std::string(name)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      // The text may come from outside (a server's reply, a path): it must not start a line of its own.
      log::error(kTarget, "Task {} failed: {}", name, escape_for_log(e.what()));
    } catch (...) {
      log::error(kTarget, "Task {} failed: {}", name, "unknown exception");
    }
  });
}

struct Runtime::Pools {
  Pools(std::size_t workers, std::size_t blocking) : workers(workers), blocking(blocking) {}
  asio::thread_pool workers;
  asio::thread_pool blocking;
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : pools_(std::make_unique<Pools>(pool_size(workers), pool_size(blocking_threads))), workers_(pool_size(workers)) {}

Runtime::~Runtime() {
  pools_->workers.stop();
  pools_->blocking.stop();
  pools_->workers.join();
  pools_->blocking.join();
}

asio::any_io_executor Runtime::executor() const { return pools_->workers.get_executor(); }

asio::any_io_executor Runtime::blocking_executor() const { return pools_->blocking.get_executor(); }

void Runtime::spawn(asio::awaitable<void> task, std::string_view name) const {
  rt::spawn(executor(), std::move(task), name);
}

}  // namespace korvel::rt
