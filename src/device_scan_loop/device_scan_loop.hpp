#pragma once

#include "lib/app.hpp"
#include "runtime/shutdown_token.hpp"

namespace korvel {

// Starts watching monitors, USB hubs and docks when the service enables device reporting.
void start_device_detection(const AppHandle& app, rt::ShutdownToken shutdown);

}  // namespace korvel
