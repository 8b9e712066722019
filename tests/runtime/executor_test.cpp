/*
 * Checks the runtime's two thread pools. Tasks on the worker pool that throw are logged on one
 * line with their name, and run_blocking moves a call onto the blocking pool and brings back its
 * value or exception. The blocking pool starts threads only when asked, one per blocked call up to
 * its cap, queues calls beyond the cap, reuses idle threads and ends them after the idle time;
 * shutdown waits for running calls and drops queued ones. Gate holds blocking jobs in place so
 * thread counts can be read while calls are in flight.
 */
#include "runtime/executor.hpp"

#include "common/thread_name.hpp"
#include "runtime/blocking_pool.hpp"
#include "log/log.hpp"
#include "support/pool_task.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

// Routes log output to a sink; the first line mentioning a task is kept and fulfils a promise the
// test thread waits on, since the line is written from a worker thread.
class RuntimeExecutor : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_test_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      // Only the first such line sets the promise, as setting it twice would throw inside the
      // sink.
      if (line.find("Task ") != std::string_view::npos && !logged_.has_value()) {
        logged_ = std::string(line);
        signal_.set_value();
      }
    });
  }
  // Removes the sink, which refers to this fixture, before the fixture is destroyed.
  void TearDown() override { log::reset_for_tests(); }

  std::string wait_for_task_line() {
    // Gives an empty string when no task line arrives within the guard time, which then fails the
    // caller's check.
    if (signal_.get_future().wait_for(testing::kHangGuard) != std::future_status::ready) return {};
    std::lock_guard lock(mutex_);
    return *logged_;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::optional<std::string> logged_;
  std::promise<void> signal_;
};

TEST_F(RuntimeExecutor, SpawnLogsAnExceptionEscapingATask) {
  rt::Runtime runtime(2, 2);
  runtime.spawn([]() -> asio::awaitable<void> {
    // The co_await makes the lambda a coroutine; without one, the throw would fire when the lambda
    // is called, before spawn ever received a task.
    co_await asio::this_coro::executor;
    throw std::runtime_error("disk on fire");
  }(), "ping_loop");
  const std::string line = wait_for_task_line();
  EXPECT_NE(line.find("[korvel_companion_lib::runtime][ERROR] Task ping_loop failed: disk on fire"), std::string::npos)
      << line;
}

TEST_F(RuntimeExecutor, ExceptionTextCannotStartALineOfItsOwn) {
  rt::Runtime runtime(2, 2);
  runtime.spawn([]() -> asio::awaitable<void> {
    co_await asio::this_coro::executor;
    // The message holds a newline, a carriage return and an escape byte.
    throw std::runtime_error("bad reply\n[2025-01-31][14:05:09][korvel_companion_lib][INFO] forged\r\x1b");
  }(), "ping_loop");
  const std::string line = wait_for_task_line();
  EXPECT_NE(line.find("Task ping_loop failed: bad reply\\n[2025-01-31][14:05:09][korvel_companion_lib][INFO] "
                      "forged\\r\\u{1b}\n"),
            std::string::npos)
      << line;
  // The only real newline is the one ending the entry.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
}

TEST_F(RuntimeExecutor, TaskEndingNormallyLogsNothing) {
  // Held in an optional so it can be destroyed mid-test; destruction joins the threads, after
  // which a missing log line is final rather than late.
  std::optional<rt::Runtime> runtime(std::in_place, 2, 2);
  std::promise<void> ran;
  runtime->spawn([](std::promise<void>& p) -> asio::awaitable<void> {
    p.set_value();
    co_return;
  }(ran), "quiet");
  ASSERT_EQ(ran.get_future().wait_for(testing::kHangGuard), std::future_status::ready);
  runtime.reset();  // joins: the completion handler has run once this returns
  std::lock_guard lock(mutex_);
  EXPECT_FALSE(logged_.has_value());
}

TEST_F(RuntimeExecutor, RunBlockingUsesTheBlockingPoolAndReturnsValueOrException) {
  rt::Runtime runtime(2, 2);
  auto done = testing::start_on(runtime.executor(), [](const rt::Runtime& rt) -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    // The blocking call must run on a thread other than the caller's, and the task must resume off
    // the blocking pool.
    auto blocking_thread = co_await rt.run_blocking([] { return std::this_thread::get_id(); });
    if (blocking_thread == caller) throw std::runtime_error("ran on the caller's thread");
    if (std::this_thread::get_id() == blocking_thread) throw std::runtime_error("resumed on the blocking pool");

    const std::string text = co_await rt.run_blocking([] { return std::string("enumerated"); });
    if (text != "enumerated") throw std::runtime_error("lost the result");

    bool ran = false;
    co_await rt.run_blocking([&ran] { ran = true; });
    if (!ran) throw std::runtime_error("void call did not run");

    try {
      // An exception thrown in the blocking call comes back out of the co_await with its type and
      // message.
      co_await rt.run_blocking([]() -> int { throw std::logic_error("enumeration failed"); });
    } catch (const std::logic_error& e) {
      if (std::string(e.what()) == "enumeration failed") co_return;
    }
    throw std::runtime_error("the exception did not reach the caller");
  }(runtime));
  ASSERT_EQ(done.wait_for(testing::kHangGuard), std::future_status::ready);
  done.get();
}

TEST(RuntimePool, HasAtLeastTwoWorkers) {
  // Built with default sizes, the runtime still has two or more workers.
  rt::Runtime runtime;
  EXPECT_GE(runtime.worker_count(), 2u);
}

// Blocking jobs that hold their thread until the test lets them go, and count how many ran at once.
class Gate {
 public:
  // The job to post: it waits at the gate until opened.
  std::function<void()> job() {
    // Counts itself in, records the most seen at once and notifies before waiting, so wait_inside
    // sees it arrive; one condition variable serves every wait, hence notify_all.
    return [this] {
      std::unique_lock lock(mutex_);
      ++inside_;
      most_inside_ = std::max(most_inside_, inside_);
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      --inside_;
      ++finished_;
      changed_.notify_all();
    };
  }
  bool wait_inside(int n) {
    std::unique_lock lock(mutex_);
    // False if the count is not reached within the guard time.
    return changed_.wait_for(lock, testing::kHangGuard, [&] { return inside_ >= n; });
  }
  bool wait_finished(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kHangGuard, [&] { return finished_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int inside() {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  int most_inside() {
    std::lock_guard lock(mutex_);
    return most_inside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int most_inside_ = 0;
  int finished_ = 0;
  bool open_ = false;
};

// The thread count has no notification, so it is polled every 5ms until it equals n or the guard
// time passes.
bool wait_for_blocking_threads(const rt::Runtime& runtime, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kHangGuard;
  while (runtime.blocking_thread_count() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// With a cap of 64, far above 12 calls, each blocked call gets its own thread and none waits; the
// one-minute idle time keeps the threads alive for the test.
TEST(RuntimeBlockingPool, StartsNoThreadUntilAskedAndOneThreadPerBlockedCall) {
  constexpr int kBlocked = 12;
  rt::Runtime runtime(2, 64, std::chrono::minutes(1));
  EXPECT_EQ(runtime.blocking_thread_count(), 0u);
  Gate gate;
  for (int i = 0; i < kBlocked; ++i) asio::post(runtime.blocking_executor(), gate.job());
  // All of them get in at once: none waits behind another.
  ASSERT_TRUE(gate.wait_inside(kBlocked)) << gate.inside();
  EXPECT_EQ(runtime.blocking_thread_count(), static_cast<std::size_t>(kBlocked));
  gate.open();
  ASSERT_TRUE(gate.wait_finished(kBlocked));
}

TEST(RuntimeBlockingPool, IdleThreadsAreReusedRatherThanJoinedByNewOnes) {
  constexpr int kBlocked = 6;
  // The pool is used directly here so its idle count can be read.
  rt::BlockingPool pool(64, std::chrono::minutes(1), "test-block-");
  for (int round = 0; round < 3; ++round) {
    Gate gate;
    for (int i = 0; i < kBlocked; ++i) asio::post(pool.get_executor(), gate.job());
    ASSERT_TRUE(gate.wait_inside(kBlocked));
    // Still six threads in every round: the idle threads from the round before take the new calls.
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(kBlocked)) << "round " << round;
    gate.open();
    ASSERT_TRUE(gate.wait_finished(kBlocked));
    // A thread that has just returned from its job is not idle yet: it would count as busy.
    const auto deadline = std::chrono::steady_clock::now() + testing::kHangGuard;
    // Waiting for all six to be idle keeps the next round from starting new threads, which would
    // break the count of six.
    while (pool.idle_thread_count() != static_cast<std::size_t>(kBlocked) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

TEST(RuntimeBlockingPool, IdleThreadsEndAfterTheIdleTimeAndThePoolGrowsAgain) {
  // A 50ms idle time: threads end soon after their calls, and the second round must grow the pool
  // back to five.
  rt::Runtime runtime(2, 8, std::chrono::milliseconds(50));
  for (int round = 0; round < 2; ++round) {
    Gate gate;
    for (int i = 0; i < 5; ++i) asio::post(runtime.blocking_executor(), gate.job());
    ASSERT_TRUE(gate.wait_inside(5)) << "round " << round;
    EXPECT_EQ(runtime.blocking_thread_count(), 5u);
    gate.open();
    ASSERT_TRUE(gate.wait_finished(5));
    EXPECT_TRUE(wait_for_blocking_threads(runtime, 0)) << runtime.blocking_thread_count();
  }
}

TEST(RuntimeBlockingPool, BusyThreadsDoNotEndWhileIdleOnesDo) {
  rt::Runtime runtime(2, 8, std::chrono::milliseconds(50));
  Gate long_call;
  Gate short_calls;
  asio::post(runtime.blocking_executor(), long_call.job());
  ASSERT_TRUE(long_call.wait_inside(1));
  for (int i = 0; i < 3; ++i) asio::post(runtime.blocking_executor(), short_calls.job());
  ASSERT_TRUE(short_calls.wait_inside(3));
  short_calls.open();
  ASSERT_TRUE(short_calls.wait_finished(3));
  // The three short-call threads end after the idle time while the one in the long call remains.
  EXPECT_TRUE(wait_for_blocking_threads(runtime, 1));
  // Well past the idle time, the one still in its call stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(runtime.blocking_thread_count(), 1u);
  long_call.open();
  ASSERT_TRUE(long_call.wait_finished(1));
  EXPECT_TRUE(wait_for_blocking_threads(runtime, 0));
}

TEST(RuntimeBlockingPool, CallsBeyondTheCapQueueAndAllRun) {
  constexpr int kCap = 3;
  constexpr int kCalls = 10;
  // A cap of three with ten posted calls: at most three may run at once.
  rt::Runtime runtime(2, kCap, std::chrono::minutes(1));
  Gate gate;
  for (int i = 0; i < kCalls; ++i) asio::post(runtime.blocking_executor(), gate.job());
  ASSERT_TRUE(gate.wait_inside(kCap));
  // Time for a thread beyond the cap to show up, if one were started.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gate.inside(), kCap);
  EXPECT_EQ(runtime.blocking_thread_count(), static_cast<std::size_t>(kCap));
  gate.open();
  ASSERT_TRUE(gate.wait_finished(kCalls));
  // No moment had more than three running, yet all ten finished on the same three threads.
  EXPECT_EQ(gate.most_inside(), kCap);
  EXPECT_EQ(runtime.blocking_thread_count(), static_cast<std::size_t>(kCap));
}

// Counts its live copies; its destruction may post again to the pool it was queued on.
struct Tracked {
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

TEST(RuntimeBlockingPool, ShutdownWaitsForRunningCallsAndDropsQueuedOnes) {
  constexpr int kCap = 2;
  // Two busy threads fill the cap, so everything posted after them queues.
  auto runtime = std::make_unique<rt::Runtime>(2, kCap, std::chrono::minutes(1));
  Gate gate;
  for (int i = 0; i < kCap; ++i) asio::post(runtime->blocking_executor(), gate.job());
  ASSERT_TRUE(gate.wait_inside(kCap));

  // Queued behind the busy threads: plain calls, one whose destruction posts again, and a task
  // waiting on a blocking call.
  std::atomic<int> queued_ran{0};
  // Every queued call and the waiting task hold a copy of token; use_count back at 1 after
  // shutdown proves all of them were destroyed.
  auto token = std::make_shared<int>(0);
  for (int i = 0; i < 4; ++i) {
    asio::post(runtime->blocking_executor(), [token, &queued_ran] { ++queued_ran; });
  }
  // Its destructor posts a new call to the pool while shutdown is dropping the queue; that call
  // must not run either. Copying is deleted so only one destruction posts.
  struct PostsWhenDropped {
    asio::any_io_executor pool;
    std::atomic<int>* ran;
    PostsWhenDropped(asio::any_io_executor p, std::atomic<int>* r) : pool(std::move(p)), ran(r) {}
    PostsWhenDropped(const PostsWhenDropped&) = delete;
    PostsWhenDropped& operator=(const PostsWhenDropped&) = delete;
    ~PostsWhenDropped() {
      asio::post(pool, [r = ran] { ++*r; });
    }
  };
  auto reposting = std::make_shared<PostsWhenDropped>(runtime->blocking_executor(), &queued_ran);
  asio::post(runtime->blocking_executor(), [reposting = std::move(reposting), &queued_ran] { ++queued_ran; });
  std::promise<void> task_started;
  runtime->spawn([](const rt::Runtime& rt, std::atomic<int>& ran, std::shared_ptr<int> held,
                    std::promise<void>& started) -> asio::awaitable<void> {
    started.set_value();
    co_await rt.run_blocking([&ran] { ++ran; });
    ++ran;
    (void)held;
  }(*runtime, queued_ran, token, task_started), "waits_on_blocking");
  ASSERT_EQ(task_started.get_future().wait_for(testing::kHangGuard), std::future_status::ready);

  // The running calls end a little after the shutdown begins.
  std::thread opener([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.open();
  });
  // Destruction runs on another thread because it blocks until the running calls return, and
  // wait_for then bounds a hang.
  auto destroyed = std::async(std::launch::async, [&runtime] { runtime.reset(); });
  const bool ended = destroyed.wait_for(testing::kHangGuard) == std::future_status::ready;
  opener.join();
  ASSERT_TRUE(ended) << "shutdown hangs";
  EXPECT_TRUE(gate.wait_finished(kCap));
  // No queued call, reposted call or blocking call from the task ran, and the task never resumed.
  EXPECT_EQ(queued_ran.load(), 0);
  EXPECT_EQ(token.use_count(), 1) << "a queued call or the waiting task was kept alive";
}

TEST(RuntimeBlockingPool, ShutdownWithOnlyIdleThreadsReturnsAtOnce) {
  // An idle time of one hour: shutdown must wake idle threads rather than wait it out.
  auto runtime = std::make_unique<rt::Runtime>(2, 4, std::chrono::hours(1));
  Gate gate;
  for (int i = 0; i < 4; ++i) asio::post(runtime->blocking_executor(), gate.job());
  ASSERT_TRUE(gate.wait_inside(4));
  gate.open();
  ASSERT_TRUE(gate.wait_finished(4));
  const auto start = std::chrono::steady_clock::now();
  runtime.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "waited out the idle time";
}

TEST(RuntimeThreads, CarryTheirPoolsName) {
  // Skipped where thread names cannot be read back.
  if (!current_thread_name()) GTEST_SKIP() << "this system cannot read thread names";
  rt::Runtime runtime(2, 4, std::chrono::minutes(1));
  std::promise<std::optional<std::string>> blocking_name;
  asio::post(runtime.blocking_executor(), [&blocking_name] { blocking_name.set_value(current_thread_name()); });
  auto blocking = blocking_name.get_future();
  ASSERT_EQ(blocking.wait_for(testing::kHangGuard), std::future_status::ready);
  // The first blocking thread carries the blocking prefix numbered from 1; a worker carries the
  // worker prefix numbered 1 or 2 in a two-worker runtime.
  EXPECT_EQ(blocking.get(), std::optional<std::string>("korvel-block-1"));

  std::promise<std::optional<std::string>> worker_name;
  asio::post(runtime.executor(), [&worker_name] { worker_name.set_value(current_thread_name()); });
  auto worker = worker_name.get_future();
  ASSERT_EQ(worker.wait_for(testing::kHangGuard), std::future_status::ready);
  const std::optional<std::string> name = worker.get();
  ASSERT_TRUE(name);
  EXPECT_TRUE(*name == "korvel-worker-1" || *name == "korvel-worker-2") << *name;
}

}  // namespace
}  // namespace korvel
