/*
 * Installs a process-wide unhandled-exception filter. The filter prints the exception code and
 * address to standard error, flushes it, and terminates the process with status 3 before any
 * debugger can be started.
 */
#include "support/crash_handler.hpp"

#include <windows.h>

#include <cstdio>

namespace korvel::testing {
namespace {

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "test process crashed: exception 0x%08lx at %p\n", info->ExceptionRecord->ExceptionCode,
               info->ExceptionRecord->ExceptionAddress);
  std::fflush(stderr);
  // Terminating from inside the filter means its return value is never acted on.
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void install_crash_handler() { SetUnhandledExceptionFilter(on_unhandled_exception); }

}  // namespace korvel::testing
