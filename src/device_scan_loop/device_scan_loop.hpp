#pragma once

#include "runtime/shutdown_token.hpp"
#include "shell/app.hpp"

namespace korvel {

// Starts watching monitors, USB hubs and docks when the service enables device reporting.
void start_device_detection(const AppHandle& app, rt::ShutdownToken shutdown);

}  // namespace korvel
