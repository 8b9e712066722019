#pragma once
// Sends a one-off ping when the machine's IP addresses change, once per burst of changes.

#include "common/result.hpp"
#include "ip_monitor/ip_watcher.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown_token.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvel {

class PingScheduler;

inline constexpr std::string_view kIpMonitorTarget = "korvel_companion_lib::ip_monitor";

// The settle time after the watcher is created, and the debounce after the first change of a burst.
inline constexpr std::chrono::milliseconds kIpSettleTime{200};
inline constexpr std::chrono::seconds kIpDebounce{10};

using IpWatcherFactory = std::function<Result<std::unique_ptr<IpWatcher>, std::string>()>;

// The watch over any watcher, clock and ping trigger. Ends on `shutdown` or when the watcher cannot
// be created; the watcher is released when it ends. `clock` must outlive the task.
asio::awaitable<void> run_ip_monitor_with(rt::Clock& clock, IpWatcherFactory create_watcher,
                                          std::function<void()> trigger_ping, rt::ShutdownToken shutdown);

// The watch over the operating system's watcher, triggering `scheduler`'s one-off pings.
asio::awaitable<void> run_ip_monitor(std::shared_ptr<PingScheduler> scheduler, rt::ShutdownToken shutdown);

}  // namespace korvel
