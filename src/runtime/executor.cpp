#include "runtime/executor.hpp"

#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <string>
#include <thread>
#include <vector>

namespace korvel::rt {

namespace {

constexpr std::string_view kTarget = "korvel_companion_lib::runtime";

std::size_t or_default(std::size_t requested, std::size_t fallback) { return requested != 0 ? requested : fallback; }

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

// The workers are threads of our own running one io_context, so each can carry a name.
struct Runtime::Pools {
  Pools(std::size_t worker_count, std::size_t max_blocking, std::chrono::milliseconds blocking_idle)
      : blocking(max_blocking, blocking_idle, "korvel-block-"), io(static_cast<int>(worker_count)) {
    try {
      for (std::size_t i = 1; i <= worker_count; ++i) {
        workers.emplace_back([this, i] {
          set_current_thread_name("korvel-worker-" + std::to_string(i));
          io.run();
        });
      }
    } catch (...) {
      stop();
      throw;
    }
  }

  void stop() {
    io.stop();
    blocking.shutdown();
    for (std::thread& worker : workers) worker.join();
    workers.clear();
  }

  // Declared first, so it outlives the io_context: a handler destroyed with the io_context may
  // still post to it (and is then dropped, since it has been shut down).
  BlockingPool blocking;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  std::vector<std::thread> workers;
};

Runtime::Runtime(std::size_t workers, std::size_t max_blocking_threads, std::chrono::milliseconds blocking_idle)
    : pools_(std::make_unique<Pools>(or_default(workers, kDefaultWorkers),
                                     or_default(max_blocking_threads, kDefaultBlockingThreads), blocking_idle)),
      workers_(or_default(workers, kDefaultWorkers)) {}

Runtime::~Runtime() { pools_->stop(); }

asio::any_io_executor Runtime::executor() const { return pools_->io.get_executor(); }

asio::any_io_executor Runtime::blocking_executor() const { return pools_->blocking.get_executor(); }

std::size_t Runtime::blocking_thread_count() const { return pools_->blocking.thread_count(); }

void Runtime::spawn(asio::awaitable<void> task, std::string_view name) const {
  rt::spawn(executor(), std::move(task), name);
}

}  // namespace korvel::rt
