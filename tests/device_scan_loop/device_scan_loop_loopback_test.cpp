// The loop against the real API client and a loopback server that never answers: shutdown must
// not wait out the request's time-out.

#include "device_scan_loop/device_scan_loop.hpp"

#include "ping_scheduler/scheduler_fakes.hpp"
#include "runtime/executor.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http_server.hpp"
#include "support/pool_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;

class CountingSource final : public DeviceSource {
 public:
  DeviceSnapshot take_device_snapshot() override {
    ++taken;
    return {};
  }
  std::atomic<int> taken{0};
};

asio::awaitable<void> loop(std::shared_ptr<ScanContext> ctx, DeviceEventChannel events, rt::ShutdownToken shutdown) {
  co_await run_device_scan_loop(DeviceWatch{}, std::move(ctx), std::move(events), std::move(shutdown));
}

TEST(DeviceScanLoopLoopback, ShutdownWhileTheSettingsRequestStallsEndsTheLoopWithinASecond) {
  testing::LogCapture logs;
  // Declared before the server, so the server goes first at the end and frees any blocking thread
  // an abandoned request may still hold; the runtime's end waits for its blocking threads.
  rt::Runtime runtime_owner(2, 4);
  rt::Runtime* runtime = &runtime_owner;
  test::LoopbackHttpServer server;
  server.on("/companion-app/settings", test::ScriptedResponse::silent());

  auto device = std::make_shared<testing::MemoryTokenEntry>("device-tok-1");
  auto user = std::make_shared<testing::MemoryTokenEntry>();
  auto scheduler = create_scheduler(std::make_shared<testing::FakePingApi>(), CredentialStore{user, device},
                                    SchedulerState{{}, true, true, AuthState::SignedIn}, runtime->executor());
  auto source = std::make_shared<CountingSource>();
  auto ctx = std::make_shared<ScanContext>();
  ctx->scheduler = scheduler;
  ctx->credentials = scheduler->store();
  ctx->settings_api = std::make_shared<HttpClient>(server.base_url(), runtime->blocking_executor());
  ctx->source = source;
  ctx->blocking = runtime->blocking_executor();

  DeviceEventChannel events;
  rt::ShutdownToken shutdown;
  auto done = testing::start_on(runtime->executor(), loop(ctx, events, shutdown.clone()));
  ctx.reset();

  // The start scan's settings request reaches the server, which keeps it waiting.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (server.requests().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.requests().size(), 1u);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(done.wait_for(0s), std::future_status::timeout) << "the request is still out";

  const auto cancelled_at = std::chrono::steady_clock::now();
  shutdown.cancel();
  ASSERT_EQ(done.wait_for(testing::kHangGuard), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  done.get();

  EXPECT_EQ(logs.count("[korvel_companion_lib::device_scan_loop][INFO] Device scan loop shutting down"), 1u);
  EXPECT_FALSE(logs.contains("Settings check failed"));
  EXPECT_EQ(source->taken.load(), 0);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace korvel
