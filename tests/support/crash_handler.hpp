#pragma once

namespace korvel::testing {

// On Windows, a crash ends the test process at once with a failure status and a line on standard
// error. Under Wine an unhandled exception would otherwise start the debugger, which can hang.
void install_crash_handler();

}  // namespace korvel::testing
