#pragma once
// Runs a function on a fresh thread with a stack of the given size and waits for it.

#include <cstddef>
#include <functional>

namespace korvel {

enum class ThreadRun { Finished, CannotStart };

// The function must not throw: it is responsible for catching what it wants to report.
ThreadRun run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

}  // namespace korvel
