#pragma once

#include "lib/app.hpp"
#include "runtime/shutdown_token.hpp"

#include <asio/awaitable.hpp>

namespace korvel {

// The start-up task of the presence reporting.
asio::awaitable<void> start_ping_scheduler(AppHandle app, rt::ShutdownToken loops, rt::ShutdownToken detection);

}  // namespace korvel
