#pragma once

#include "runtime/clock.hpp"
#include "runtime/shutdown_token.hpp"
#include "shell/app.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

class UpdaterPlugin;

inline constexpr std::string_view kUpdaterTarget = "korvel_companion_lib::updater";
inline constexpr std::chrono::seconds kUpdateFirstDelay{30};
inline constexpr std::chrono::seconds kUpdatePeriod{86'400};
inline constexpr std::string_view kUpdateEndpointPath = "/companion-app/update";

// "https://app.{authority}/companion-app/update", or nothing when the authority breaks the rule
// the build checks KORVEL_AUTHORITY by (a host name with an optional port).
std::optional<std::string> update_endpoint(std::string_view authority);

// The shell's clean-up before the process ends from a task: the exit hooks, run on the main thread.
std::function<void()> shell_cleanup_hook(const AppHandle& app);

// Checks for a signed update 30 s after start and then daily, until shutdown, through the updater
// plug-in `run` registered; without one the task fails.
asio::awaitable<void> run_update_loop(AppHandle app, rt::ShutdownToken shutdown);

// The loop over any clock and plug-in. The facility's blocking calls run on `blocking`; `authority`
// is read at every cycle. `clock` must outlive the task.
asio::awaitable<void> run_update_loop_with(rt::Clock& clock, std::shared_ptr<UpdaterPlugin> plugin,
                                           asio::any_io_executor blocking, std::function<std::string()> authority,
                                           rt::ShutdownToken shutdown);

}  // namespace korvel
