#include "support/crash_handler.hpp"

namespace korvel::testing {

// A crash on Linux already ends the process with a signal status; the sanitizers report it.
void install_crash_handler() {}

}  // namespace korvel::testing
