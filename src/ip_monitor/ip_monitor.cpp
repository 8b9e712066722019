#include "ip_monitor/ip_monitor.hpp"

#include "log/log.hpp"
#include "ping_scheduler/ping_scheduler.hpp"
#include "runtime/fair_start.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace korvel {

namespace {

using namespace asio::experimental::awaitable_operators;

// nullopt when the shutdown came first, else what `other` gave. The waits are joined outside the
// co_await and every wait is passed as a named value: g++ 12 miscompiles a temporary of class type
// passed as an argument inside a co_await expression.
asio::awaitable<std::optional<bool>> unless_shutdown(rt::ShutdownToken shutdown, asio::awaitable<bool> other) {
  auto on_shutdown = shutdown.cancelled();
  if (rt::fair_first_wait(2) == 0) {
    auto select = std::move(on_shutdown) || std::move(other);
    auto r = co_await std::move(select);
    if (r.index() == 0) co_return std::nullopt;
    co_return std::get<1>(r);
  }
  auto select = std::move(other) || std::move(on_shutdown);
  auto r = co_await std::move(select);
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(r);
}

asio::awaitable<bool> sleep_for(rt::Clock& clock, rt::Duration d) {
  co_await clock.sleep(d);
  co_return true;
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
    auto item_ready = items.ready();
    const auto ready = co_await unless_shutdown(shutdown, std::move(item_ready));
    if (!ready) {
      log::info(kIpMonitorTarget, "IP monitor shutting down");
      co_return;
    }
    if (!*ready) {
      // A watcher whose stream ended has nothing more to tell; only the shutdown is left to wait for.
      co_await shutdown.cancelled();
      log::info(kIpMonitorTarget, "IP monitor shutting down");
      co_return;
    }
    auto item = items.try_receive();
    if (!item) continue;

    if (const auto* error = std::get_if<IpWatchError>(&*item)) {
      log::error(kIpMonitorTarget, "IP watch error: {}", error->text);
      continue;
    }
    log::info(kIpMonitorTarget, "Network change detected: {}, debouncing...",
              to_string(std::get<IpChange>(*item)));

    // Counted from the first change: later changes of the burst neither extend it nor get a line.
    const rt::Duration debounce = kIpDebounce;
    auto debounced = sleep_for(clock, debounce);
    if (!co_await unless_shutdown(shutdown, std::move(debounced))) {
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
