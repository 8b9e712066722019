#pragma once

#include "lib/app.hpp"
#include "ping_scheduler/scheduler_state.hpp"
#include "runtime/watch.hpp"

#include <asio/awaitable.hpp>

namespace korvel {

// Follows the scheduler's state and rewrites the tray's status and sign-in items when the view
// derived from it changes. Runs for the life of the process.
asio::awaitable<void> run_tray_view_loop(AppHandle app, rt::WatchReceiver<SchedulerState> states);

}  // namespace korvel
