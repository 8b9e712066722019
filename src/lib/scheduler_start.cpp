/*
 * Fills a SchedulerStartHooks with the application's real parts and awaits
 * start_ping_scheduler_with, handing it both shutdown tokens unchanged.
 */
#include "lib/scheduler_start.hpp"

#include "config/app_context.hpp"
#include "device_scan_loop/device_scan_loop.hpp"
#include "enrollment/acquisition.hpp"
#include "http_client/http_client.hpp"
#include "ip_monitor/ip_monitor.hpp"
#include "ping_scheduler/ping_scheduler.hpp"
#include "runtime/executor.hpp"
#include "token_store/credential_store.hpp"
#include "tray/notification.hpp"
#include "tray/tray_view.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace korvel {

asio::awaitable<void> start_ping_scheduler(AppHandle app, rt::ShutdownToken loops, rt::ShutdownToken detection) {
  auto store = app->try_state<CredentialStore>();
  // The set-up step registers the store before it starts this task; every part shares its caches.
  if (!store) throw std::logic_error("the shell has no credential store");

  SchedulerStartHooks hooks;
  // The client is given the runtime's blocking executor, while the scheduler gets the ordinary one
  // just below.
  hooks.api = std::make_shared<HttpClient>(service_url(), app->runtime().blocking_executor());
  hooks.store = *store;
  hooks.executor = app->runtime().executor();
  hooks.clock = &rt::system_clock();
  hooks.slot = &scheduler_slot;
  // Each hook that needs the application holds its own copy of the handle; the IP monitor hook
  // needs none and captures nothing.
  hooks.spawn = [app](asio::awaitable<void> task, std::string_view name) {
    app->runtime().spawn(std::move(task), name);
  };
  hooks.tray_view_loop = [app](rt::WatchReceiver<SchedulerState> states) {
    return run_tray_view_loop(app, std::move(states));
  };
  hooks.show_notification = [app](std::string title, std::string body) {
    show_notification(app, std::move(title), std::move(body));
  };
  hooks.ip_monitor = [](std::shared_ptr<PingScheduler> scheduler, rt::ShutdownToken shutdown) {
    return run_ip_monitor(std::move(scheduler), std::move(shutdown));
  };
  hooks.start_acquisition = [app] { start_acquisition(app); };
  hooks.start_device_detection = [app](rt::ShutdownToken shutdown) { start_device_detection(app, std::move(shutdown)); };
  co_await start_ping_scheduler_with(std::move(hooks), std::move(loops), std::move(detection));
}

}  // namespace korvel
