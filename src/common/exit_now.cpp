#include "common/exit_now.hpp"

#include <cstdlib>

#if KORVEL_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

namespace korvel {

void exit_now(int code) {
#if KORVEL_LEAK_CHECK_AT_EXIT
  // Threads still running are stopped while the heap is scanned; what their stacks, registers and
  // the globals reach counts as live.
  if (__lsan_do_recoverable_leak_check() != 0) code = kLeakExitCode;
#endif
  std::_Exit(code);
}

}  // namespace korvel
