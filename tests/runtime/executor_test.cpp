#include "runtime/executor.hpp"

#include "log/log.hpp"
#include "support/pool_task.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

class RuntimeExecutor : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_test_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      if (line.find("Task ") != std::string_view::npos && !logged_.has_value()) {
        logged_ = std::string(line);
        signal_.set_value();
      }
    });
  }
  void TearDown() override { log::reset_for_tests(); }

  std::string wait_for_task_line() {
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
    throw std::runtime_error("bad reply\n[2025-01-31][14:05:09][korvel_companion_lib][INFO] forged\r\x1b");
  }(), "ping_loop");
  const std::string line = wait_for_task_line();
  EXPECT_NE(line.find("Task ping_loop failed: bad reply\\n[2025-01-31][14:05:09][korvel_companion_lib][INFO] "
                      "forged\\r\\u{1b}\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
}

TEST_F(RuntimeExecutor, TaskEndingNormallyLogsNothing) {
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
    auto blocking_thread = co_await rt.run_blocking([] { return std::this_thread::get_id(); });
    if (blocking_thread == caller) throw std::runtime_error("ran on the caller's thread");
    if (std::this_thread::get_id() == blocking_thread) throw std::runtime_error("resumed on the blocking pool");

    const std::string text = co_await rt.run_blocking([] { return std::string("enumerated"); });
    if (text != "enumerated") throw std::runtime_error("lost the result");

    bool ran = false;
    co_await rt.run_blocking([&ran] { ran = true; });
    if (!ran) throw std::runtime_error("void call did not run");

    try {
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
  rt::Runtime runtime;
  EXPECT_GE(runtime.worker_count(), 2u);
}

}  // namespace
}  // namespace korvel
