// The tasks the set-up step starts work with the parts the shell registered and make none of their
// own: a missing part fails the task, and the runtime reports it as it reports any failed task.

#include "lib/scheduler_start.hpp"
#include "runtime/executor.hpp"
#include "runtime/shutdown_token.hpp"
#include "shell/app.hpp"
#include "shell/event_loop.hpp"
#include "support/log_capture.hpp"
#include "token_store/credential_store.hpp"
#include "updater/update_facility.hpp"
#include "updater/update_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace korvel {
namespace {

// How a task ended: failed with the runtime's line, or returned.
struct TaskEnd {
  std::shared_ptr<std::promise<std::string>> promise = std::make_shared<std::promise<std::string>>();
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  void set(std::string how) const {
    if (!ended->exchange(true)) promise->set_value(std::move(how));
  }
};

asio::awaitable<void> reporting_return(asio::awaitable<void> task, TaskEnd end) {
  co_await std::move(task);
  end.set("returned");
}

struct MissingPartCase {
  const char* task;
  std::function<asio::awaitable<void>(AppHandle, rt::ShutdownToken)> start;
  const char* failure;
};

TEST(SetUpTasks, AMissingRegisteredPartFailsTheTask) {
  const MissingPartCase cases[] = {
      {"start_ping_scheduler",
       [](AppHandle app, rt::ShutdownToken shutdown) {
         return start_ping_scheduler(std::move(app), shutdown.clone(), shutdown.clone());
       },
       "the shell has no credential store"},
      {"run_update_loop",
       [](AppHandle app, rt::ShutdownToken shutdown) { return run_update_loop(std::move(app), std::move(shutdown)); },
       "the shell has no updater plug-in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    korvel::testing::LogCapture log;
    const TaskEnd end;
    const std::string failed = std::string("Task ") + c.task + " failed: ";
    log.on_line([end, failed](std::string_view line) {
      if (const auto at = line.find(failed); at != std::string_view::npos) end.set(std::string(line.substr(at)));
    });
    auto loop = make_event_loop(nullptr);
    auto app = std::make_shared<App>(*loop, std::make_shared<rt::Runtime>(1, 1));
    // Were the task to go on, the shut-down token would end its waits at once.
    rt::ShutdownToken shutdown;
    shutdown.cancel();

    app->runtime().spawn(reporting_return(c.start(app, shutdown.clone()), end), c.task);
    auto how = end.promise->get_future();
    ASSERT_EQ(how.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(how.get(), failed + c.failure);
    EXPECT_FALSE(app->try_state<CredentialStore>()) << "nothing registered in place of the missing part";
    EXPECT_FALSE(app->try_state<UpdaterPlugin>()) << "nothing registered in place of the missing part";
  }
}

}  // namespace
}  // namespace korvel
