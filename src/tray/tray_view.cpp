#include "tray/tray_view.hpp"

namespace korvel {

// NOT BUILT YET: the status view. Until it exists the loop only follows the channel.
asio::awaitable<void> run_tray_view_loop(AppHandle, rt::WatchReceiver<SchedulerState> states) {
  while (co_await states.changed()) {
  }
}

}  // namespace korvel
