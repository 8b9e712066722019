#include "updater/update_loop.hpp"

namespace korvel {

// NOT BUILT YET: the update check, download, signature check and installer hand-off. Until they
// exist the loop only waits for shutdown.
asio::awaitable<void> run_update_loop(AppHandle, rt::ShutdownToken shutdown) { co_await shutdown.cancelled(); }

}  // namespace korvel
