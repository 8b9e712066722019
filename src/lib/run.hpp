#pragma once

namespace korvel {

class App;

// The program: builds the application and runs its event loop; returns only for a second start.
int run();

// Runs the exit hooks, flushes the log and ends the process with `code`. Running tasks are not
// joined: the pools they use stay alive until the process is gone.
[[noreturn]] void end_process(App& app, int code);

}  // namespace korvel
