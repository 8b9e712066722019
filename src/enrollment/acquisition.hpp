#pragma once

#include "cli/install_args.hpp"
#include "lib/app.hpp"

namespace korvel {

// Takes complete install values forwarded by a second start.
void handle_install_command(const AppHandle& app, InstallValues values);

}  // namespace korvel

namespace korvel {

// Decides between an enrollment run, a user-token exchange run or nothing, and starts it.
void start_acquisition(const AppHandle& app);

}  // namespace korvel
