/*
 * POSIX version: starts a pthread with the requested stack size, runs the body through a C-style
 * trampoline and joins it.
 */
#include "common/big_stack_thread.hpp"

#include <pthread.h>

namespace korvel {
namespace {

void* trampoline(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

ThreadRun run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ThreadRun::CannotStart;
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                 pthread_create(&thread, &attr, trampoline, &body) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return ThreadRun::CannotStart;
  // Joining before returning keeps &body, which points into this frame, valid for the thread's
  // whole run.
  pthread_join(thread, nullptr);
  return ThreadRun::Finished;
}

}  // namespace korvel
