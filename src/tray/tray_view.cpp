#include "tray/tray_view.hpp"

#include "common/text.hpp"
#include "log/log.hpp"
#include "tray/tray.hpp"

#include <fmt/format.h>

#include <optional>

namespace korvel {
namespace {

// The status shows up to two venue names beside its own words.
constexpr std::size_t kStatusLogBytes = 4 * kLogValueBytes;

}  // namespace

std::string tray_view_debug(const TrayView& view) {
  return fmt::format("TrayView {{ status_text: {}, authenticated: {} }}", cut_for_log(view.status_text, kStatusLogBytes, quoted_for_log),
                     view.authenticated);
}

std::string seen_on_site_text(std::span<const std::string> venues) {
  switch (venues.size()) {
    case 0: return "Not yet detected on-site today";
    case 1: return fmt::format("Seen on-site today at {}", venues[0]);
    case 2: return fmt::format("Seen on-site today at {} and {}", venues[0], venues[1]);
    case 3: return fmt::format("Seen on-site today at {}, {} and {}", venues[0], venues[1], venues[2]);
    default:
      return fmt::format("Seen on-site today at {}, {} and {} others", venues[0], venues[1], venues.size() - 2);
  }
}

TrayView tray_view_from_state(const SchedulerState& state) {
  TrayView view;
  view.authenticated = state.auth == AuthState::SignedIn;
  if (state.auth == AuthState::Enrolling) {
    view.status_text = "Status: Setting up...";
  } else if (state.auth == AuthState::WaitingForInitialization) {
    view.status_text = "Status: Waiting for setup";
  } else if (!state.initialized) {
    view.status_text = std::string(kCheckingText);
  } else if (state.auth == AuthState::SignedOut) {
    view.status_text = "Status: Not signed in";
  } else if (!state.has_successful_ping) {
    view.status_text = std::string(kCheckingText);
  } else if (state.venues.empty()) {
    view.status_text = "Not yet detected on-site today";
  } else {
    view.status_text = seen_on_site_text(state.venues);
  }
  return view;
}

void apply_tray_view(const AppHandle& app, const TrayView& view) {
  auto handles = app->try_state<TrayHandles>();
  if (!handles) {
    log::warn(kTrayTarget, "Cannot update tray status: tray not initialised yet");
    return;
  }
  // Venue names come from the service: keep them from breaking the log line.
  log::debug(kTrayTarget, "Tray status update: {}", cut_for_log(view.status_text, kStatusLogBytes));
  // A text that cannot be set leaves the old one; the next view tries again.
  (void)handles->status_item->set_text(view.status_text);
  (void)handles->auth_item->set_text(std::string(view.authenticated ? kSignOutText : kSignInText));
}

asio::awaitable<void> run_tray_view_loop(AppHandle app, rt::WatchReceiver<SchedulerState> states) {
  std::optional<TrayView> last_applied;
  do {
    TrayView view = tray_view_from_state(states.borrow_and_update());
    // The first view is applied even when it matches the menu's initial texts.
    if (!last_applied || *last_applied != view) {
      log::debug(kTrayTarget, "Applying tray view update: {}", tray_view_debug(view));
      apply_tray_view(app, view);
      last_applied = std::move(view);
    }
  } while (co_await states.changed());
}

}  // namespace korvel
