#pragma once
// The start-up task of the presence reporting, wired to the real parts: the set-up step is the one
// place that knows them all, so the scheduler itself stays below the tray, the acquisition, the IP
// monitor and device detection.

#include "runtime/shutdown_token.hpp"
#include "shell/app.hpp"

#include <asio/awaitable.hpp>

namespace korvel {

// Takes the credential store the set-up step registered; without one the task fails.
asio::awaitable<void> start_ping_scheduler(AppHandle app, rt::ShutdownToken loops, rt::ShutdownToken detection);

}  // namespace korvel
