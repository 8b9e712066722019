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
};

// What each loop does with `on_interrupt`:
//   - Linux: runs it on the main thread on Ctrl-C (SIGINT) and SIGTERM. Create the loop before any
//     other thread: it masks those signals for every thread started afterwards.
//   - Windows: never calls it. The program has no console, so no Ctrl-C reaches it, and its loop
//     listens for no end-of-session message; the system ends the process at log-off.
std::unique_ptr<EventLoop> make_event_loop(std::function<void()> on_interrupt);

}  // namespace korvel
