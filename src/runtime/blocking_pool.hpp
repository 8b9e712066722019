#pragma once
// A pool for blocking calls that grows with demand and shrinks when idle.
//
// A blocking call (a credential read, a device enumeration, an HTTP exchange that may stall for
// its whole timeout) holds its thread for as long as it takes. A fixed pool sized by the core
// count would queue every later call behind a few stalled ones on a small machine, and would keep
// a thread per core parked for nothing on a large one. This pool starts a thread whenever a job
// arrives and no thread is idle, up to a cap (beyond it jobs queue), and lets a thread go once it
// has been idle for a while.

#include <asio/execution/blocking.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel::rt {

class BlockingPool : public asio::execution_context {
 public:
  // `thread_name` is the prefix of each thread's name; the thread's slot number (1..max_threads)
  // follows it, so names stay short and are reused as threads come and go.
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_time, std::string thread_name);
  // Shuts the pool down (see shutdown()).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Drops the jobs still queued, waits for the running ones to return and joins every thread.
  // A job submitted afterwards is dropped at once. Must not be called from one of the pool's threads.
  void shutdown();

  // Threads alive now, busy or idle.
  std::size_t thread_count() const;
  // Threads alive now and waiting for a job.
  std::size_t idle_thread_count() const;

  class executor_type;
  executor_type get_executor() noexcept;

 private:
  // A move-only job: Asio's handlers cannot be copied, so std::function will not hold them.
  class Job {
   public:
    template <typename F>
    explicit Job(F&& f) : body_(std::make_unique<Body<std::decay_t<F>>>(std::forward<F>(f))) {}
    void operator()() { body_->run(); }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void run() = 0;
    };
    template <typename F>
    struct Body final : Base {
      explicit Body(F fn) : f(std::move(fn)) {}
      void run() override { f(); }
      F f;
    };
    std::unique_ptr<Base> body_;
  };

  void submit(Job job);
  void run_thread(std::size_t slot);
  // Starts a thread in a free slot; the lock is held. False when the system refuses a thread.
  bool start_thread_locked();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_time_;
  const std::string thread_name_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_ended_;
  std::deque<Job> queue_;
  // One slot per possible thread; a thread that ends moves itself to `ended_` for the next caller
  // that passes by to join, since a thread cannot join itself.
  std::vector<std::optional<std::thread>> slots_;
  std::vector<std::thread> ended_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Usable wherever Asio takes an executor (asio::post, asio::any_io_executor). It never runs a
// function inline: every function goes through the queue.
class BlockingPool::executor_type {
 public:
  explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

  template <typename F>
  void execute(F&& f) const {
    pool_->submit(Job(std::forward<F>(f)));
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

 private:
  BlockingPool* pool_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept { return executor_type(*this); }

}  // namespace korvel::rt
