#pragma once

#include "runtime/shutdown_token.hpp"
#include "shell/app.hpp"

#include <asio/awaitable.hpp>

namespace korvel {

// Checks for a signed update 30 s after start and then daily, until shutdown.
asio::awaitable<void> run_update_loop(AppHandle app, rt::ShutdownToken shutdown);

}  // namespace korvel
