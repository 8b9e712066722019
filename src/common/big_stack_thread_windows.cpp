/*
 * Windows version: starts a thread with stack_bytes as its reserved stack size rather than its
 * initial commit, and blocks until it ends.
 */
#include "common/big_stack_thread.hpp"

#include "common/win32_handle.hpp"

#include <windows.h>

namespace korvel {
namespace {

DWORD WINAPI trampoline(LPVOID arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return 0;
}

}  // namespace

ThreadRun run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  const UniqueHandleW thread(
      CreateThread(nullptr, stack_bytes, trampoline, &body, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread) return ThreadRun::CannotStart;
  // Waiting without timeout keeps &body valid while the thread runs.
  WaitForSingleObject(thread.get(), INFINITE);
  return ThreadRun::Finished;
}

}  // namespace korvel
