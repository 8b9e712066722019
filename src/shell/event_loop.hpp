#pragma once
// The main thread's event loop: the Win32 message loop on Windows, a poll loop on Linux.

#include <functional>
#include <memory>

namespace korvel {

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Queues `work` to run on the main thread; callable from any thread, also before run().
  virtual void post(std::function<void()> work) = 0;

  // Runs the loop on the calling (main) thread until quit(); returns the exit code.
  virtual int run() = 0;

  // Ends run() with `code`; main thread only.
  virtual void quit(int code) = 0;

  // Someone outside asks the program to end: queues the loop's `on_interrupt` (see below) to run
  // on the main thread. Callable from any thread.
  virtual void interrupt() = 0;
};

// What each loop does with `on_interrupt`, besides running it on interrupt():
//   - Linux: runs it on the main thread on Ctrl-C (SIGINT) and SIGTERM. Create the loop before any
//     other thread: it masks those signals for every thread started afterwards.
//   - Windows: the program has no console, so no Ctrl-C reaches it; a WM_CLOSE on one of its
//     windows is what stands for one (handle_end_message in event_loop_windows.hpp).
//     At the end of the session the log is flushed and the system ends the process.
std::unique_ptr<EventLoop> make_event_loop(std::function<void()> on_interrupt);

}  // namespace korvel
