#include "ip_monitor/ip_monitor.hpp"

#include "log/log.hpp"
#include "ping_scheduler/ping_scheduler.hpp"
#include "runtime/select.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace korvel {

namespace {

// True when `other` came first, false when the shutdown did.
asio::awaitable<bool> unless_shutdown(rt::ShutdownToken shutdown, rt::Ready other) {
  std::vector<rt::Ready> branches{shutdown.when_cancelled(), std::move(other)};
  auto select = rt::select(std::move(branches));
  co_return co_await std::move(select) == 1;
}

// Discards every item that is ready now, events and errors alike.
void drain(const rt::Channel<IpWatchItem>& items) {
  while (items.try_receive()) {
  }
}

}  // namespace

asio::awaitable<void> run_ip_monitor_with(rt::Clock& clock, IpWatcherFactory create_watcher,
                                          std::function<void()> trigger_ping, rt::ShutdownToken shutdown) {
  auto created = create_watcher();
  if (!created) {
    log::error(kIpMonitorTarget, "Failed to create network watcher: {}", created.error());
    co_return;
  }
  const std::unique_ptr<IpWatcher> watcher = std::move(created).value();
  const auto& items = watcher->items();

  // The addresses present at start, and whatever moved while the interfaces settled, are not changes.
  const rt::Duration settle = kIpSettleTime;
  co_await clock.sleep(settle);
  drain(items);
  log::info(kIpMonitorTarget, "IP monitor started, listening for network changes");

  for (;;) {
    auto wait = unless_shutdown(shutdown, items.when_ready());
    if (!co_await std::move(wait)) {
      log::info(kIpMonitorTarget, "IP monitor shutting down");
      co_return;
    }
    auto item = items.try_receive();
    if (!item) {
      if (!items.is_closed()) continue;
      // A watcher whose stream ended has nothing more to tell; only the shutdown is left to wait for.
      co_await shutdown.cancelled();
      log::info(kIpMonitorTarget, "IP monitor shutting down");
      co_return;
    }

    if (const auto* error = std::get_if<IpWatchError>(&*item)) {
      log::error(kIpMonitorTarget, "IP watch error: {}", error->text);
      continue;
    }
    log::info(kIpMonitorTarget, "Network change detected: {}, debouncing...",
              to_string(std::get<IpChange>(*item)));

    // Counted from the first change: later changes of the burst neither extend it nor get a line.
    const rt::Duration debounce = kIpDebounce;
    auto debounced = unless_shutdown(shutdown, clock.ready_after(debounce));
    if (!co_await std::move(debounced)) {
      log::info(kIpMonitorTarget, "IP monitor shutting down during debounce");
      co_return;
    }
    drain(items);
    trigger_ping();
  }
}

asio::awaitable<void> run_ip_monitor(std::shared_ptr<PingScheduler> scheduler, rt::ShutdownToken shutdown) {
  return run_ip_monitor_with(
      rt::system_clock(), [] { return create_ip_watcher(); },
      [scheduler = std::move(scheduler)] { scheduler->trigger_ping(); }, std::move(shutdown));
}

}  // namespace korvel
