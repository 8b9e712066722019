#include "ping_scheduler/ping_scheduler.hpp"

namespace korvel {

// NOT BUILT YET: the scheduler state, the first ping, the ping loop, the network watch and the
// device detection. Until they exist the task only lives until shutdown, like the real loops.
asio::awaitable<void> start_ping_scheduler(AppHandle, rt::ShutdownToken loops, rt::ShutdownToken) {
  co_await loops.cancelled();
}

}  // namespace korvel
