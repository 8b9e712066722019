/*
 * Runs posted work and SIGINT/SIGTERM on the main thread by polling an eventfd and a signalfd.
 * post queues work under the mutex and writes to the eventfd to wake poll; run resets the
 * eventfd's counter and drains the queue; quit sets exit_code_, which stops both drain and run.
 */
#include "shell/event_loop.hpp"

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvel {
namespace {

class PollEventLoop final : public EventLoop {
 public:
  explicit PollEventLoop(std::function<void()> on_interrupt) : on_interrupt_(std::move(on_interrupt)) {
    // A reader of standard output that goes away (`korvel-companion | head -1`) must cost the log
    // records written to it, not the process: writes then fail with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked signals reach the signalfd instead of their default action; threads started later
    // inherit this mask.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal_fd_.reset(signalfd(-1, &signals, SFD_CLOEXEC));
    // The eventfd is nonblocking so the read in run returns at once when poll woke only for a
    // signal.
    if (signal_fd_) wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!signal_fd_ || !wake_fd_) {
      throw std::runtime_error("cannot create the event loop's descriptors: " + last_os_error_text());
    }
  }

  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    std::uint64_t one = 1;
    // The eventfd adds up the writes: three posts before run reads still wake poll once, and drain
    // takes all three.
    [[maybe_unused]] auto n = write(wake_fd_.get(), &one, sizeof one);
  }

  int run() override {
    while (!exit_code_) {
      pollfd fds[2] = {{wake_fd_.get(), POLLIN, 0}, {signal_fd_.get(), POLLIN, 0}};
      // A failed poll, such as one interrupted by a signal, is retried.
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        signalfd_siginfo info;
        if (read(signal_fd_.get(), &info, sizeof info) == sizeof info && on_interrupt_) on_interrupt_();
      }
      std::uint64_t count;
      [[maybe_unused]] auto n = read(wake_fd_.get(), &count, sizeof count);
      // The queue is drained after every wake, a signal-only one included.
      drain();
    }
    return *exit_code_;
  }

  // Takes effect once the running work returns: drain then stops and run leaves the loop.
  void quit(int code) override { exit_code_ = code; }

  void interrupt() override {
    post([this] {
      if (on_interrupt_) on_interrupt_();
    });
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        // Work queued after quit stays in the queue and never runs; work posted by a task during
        // drain runs in the same pass.
        if (queue_.empty() || exit_code_) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  std::function<void()> on_interrupt_;
  UniqueFd signal_fd_;
  UniqueFd wake_fd_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
};

}  // namespace

std::unique_ptr<EventLoop> make_event_loop(std::function<void()> on_interrupt) {
  return std::make_unique<PollEventLoop>(std::move(on_interrupt));
}

}  // namespace korvel
