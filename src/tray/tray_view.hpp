#pragma once
// The status view: what the menu shows for a scheduler state, and the task that keeps it current.

#include "ping_scheduler/scheduler_state.hpp"
#include "runtime/watch.hpp"
#include "shell/app.hpp"

#include <asio/awaitable.hpp>

#include <span>
#include <string>

namespace korvel {

struct TrayView {
  std::string status_text;
  bool authenticated = false;  // selects "Sign Out" over "Sign In..."
  friend bool operator==(const TrayView&, const TrayView&) = default;
};

// TrayView { status_text: "…", authenticated: false }
std::string tray_view_debug(const TrayView& view);

// "Seen on-site today at …" for one or more venue names, in their order.
std::string seen_on_site_text(std::span<const std::string> venues);

TrayView tray_view_from_state(const SchedulerState& state);

// Rewrites the status and sign-in items through the managed TrayHandles.
void apply_tray_view(const AppHandle& app, const TrayView& view);

// Follows the scheduler's state and rewrites the tray's status and sign-in items when the view
// derived from it changes. Runs for the life of the process.
asio::awaitable<void> run_tray_view_loop(AppHandle app, rt::WatchReceiver<SchedulerState> states);

}  // namespace korvel
