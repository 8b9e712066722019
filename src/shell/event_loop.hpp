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

// `on_interrupt` runs on the main thread when the system asks the process to end (Ctrl-C and
// SIGTERM on Linux). Create the loop before any other thread: on Linux it masks those signals
// for every thread started afterwards.
std::unique_ptr<EventLoop> make_event_loop(std::function<void()> on_interrupt);

}  // namespace korvel
