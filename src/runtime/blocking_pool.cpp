#include "runtime/blocking_pool.hpp"

#include "common/thread_name.hpp"

#include <system_error>

namespace korvel::rt {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_time, std::string thread_name)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      idle_time_(idle_time),
      thread_name_(std::move(thread_name)),
      slots_(max_threads_) {}

BlockingPool::~BlockingPool() { shutdown(); }

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t BlockingPool::idle_thread_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void BlockingPool::submit(Job job) {
  std::vector<std::thread> ended;
  // A job that will never run is destroyed outside the lock: its destruction may submit again.
  std::optional<Job> dropped;
  bool cannot_start = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      dropped.emplace(std::move(job));
    } else {
      queue_.push_back(std::move(job));
      ended.swap(ended_);
      // Every idle thread takes one queued job; a job beyond them would wait behind busy threads.
      if (queue_.size() > idle_ && live_ < max_threads_ && !start_thread_locked() && live_ == 0) {
        // No thread could ever run it: the caller hears of it rather than the job being lost.
        dropped.emplace(std::move(queue_.back()));
        queue_.pop_back();
        cannot_start = true;
      } else if (idle_ > 0) {
        work_ready_.notify_one();
      }
    }
  }
  for (std::thread& thread : ended) thread.join();
  if (cannot_start) {
    dropped.reset();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "cannot start a thread for a blocking call");
  }
}

bool BlockingPool::start_thread_locked() {
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    if (slots_[slot]) continue;
    try {
      slots_[slot].emplace([this, slot] { run_thread(slot); });
    } catch (const std::system_error&) {
      return false;
    }
    ++live_;
    return true;
  }
  return false;
}

void BlockingPool::run_thread(std::size_t slot) {
  set_current_thread_name(thread_name_ + std::to_string(slot + 1));
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!queue_.empty()) {
      {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
      }  // the job's captures go before the lock is taken again
      lock.lock();
      continue;
    }
    ++idle_;
    const bool woken = work_ready_.wait_for(lock, idle_time_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken) break;  // idle for the whole idle time: not needed any more
  }
  // A thread cannot join itself: it leaves its handle for whoever passes by next.
  ended_.push_back(std::move(*slots_[slot]));
  slots_[slot].reset();
  --live_;
  if (live_ == 0) all_ended_.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  work_ready_.notify_all();
  // Outside the lock: dropping a job may submit another one, which is dropped in turn.
  dropped.clear();
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mutex_);
    all_ended_.wait(lock, [this] { return live_ == 0; });
    ended.swap(ended_);
  }
  for (std::thread& thread : ended) thread.join();
}

}  // namespace korvel::rt
