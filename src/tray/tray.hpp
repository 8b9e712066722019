#pragma once
// The tray icon and its menu: the only user interface of the program.

#include "common/result.hpp"
#include "http_client/client_error.hpp"
#include "ping_scheduler/scheduler_state.hpp"
#include "shell/app.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

class PingScheduler;

inline constexpr std::string_view kTrayTarget = "korvel_companion_lib::tray";

inline constexpr std::string_view kStatusItemId = "status";
inline constexpr std::string_view kAuthItemId = "auth";
inline constexpr std::string_view kQuitItemId = "quit";

inline constexpr std::string_view kCheckingText = "Status: Checking...";
inline constexpr std::string_view kSignInText = "Sign In...";
inline constexpr std::string_view kSignOutText = "Sign Out";
inline constexpr std::string_view kQuitText = "Quit";

// Where the service's sign-in page lives below the service base URL.
inline constexpr std::string_view kSignInPath = "/companion-app-auth";

struct TrayMenuEntry {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;  // empty for separators
  std::string text;
  bool enabled = false;
  friend bool operator==(const TrayMenuEntry&, const TrayMenuEntry&) = default;
};

// The menu as it is created: status line (disabled), separator, sign-in/out, separator, quit.
std::vector<TrayMenuEntry> tray_menu_entries();

// The menu's content, shared between the view task that rewrites texts and the platform binding
// that shows it. Entries never move; only item texts change.
class TrayMenu {
 public:
  // Called with the entry's position and its new text, on the thread that changed it; the
  // binding carries the change to the main thread. Runs under the menu's lock: it must not call
  // back into the menu.
  using TextObserver = std::function<void(std::size_t position, const std::string& text)>;

  explicit TrayMenu(std::vector<TrayMenuEntry> entries);

  std::vector<TrayMenuEntry> entries() const;
  std::optional<std::size_t> position_of(std::string_view id) const;
  // The current text of the item `id`, or nullopt when there is no such item.
  std::optional<std::string> text(std::string_view id) const;
  // False when the menu has no item `id`.
  bool set_text(std::string_view id, std::string text);
  void set_observer(TextObserver observer);

 private:
  mutable std::mutex mutex_;
  std::vector<TrayMenuEntry> entries_;
  TextObserver observer_;
};

// A handle on one item of a menu.
class TrayMenuItem {
 public:
  TrayMenuItem(std::shared_ptr<TrayMenu> menu, std::string id) : menu_(std::move(menu)), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  std::string text() const { return menu_->text(id_).value_or(std::string()); }
  bool set_text(std::string text) const { return menu_->set_text(id_, std::move(text)); }

 private:
  std::shared_ptr<TrayMenu> menu_;
  std::string id_;
};

// Managed state, filled once by build_tray before the icon exists.
struct TrayHandles {
  std::shared_ptr<TrayMenuItem> status_item;
  std::shared_ptr<TrayMenuItem> auth_item;
  std::shared_ptr<TrayMenu> menu;
};

inline constexpr std::uint32_t kTrayIconSize = 64;

// The 64x64 icon as red, green, blue, alpha bytes, rows from the top: every pixel black, the
// shape in the alpha channel.
std::span<const std::uint8_t> tray_icon_rgba();

// Creates the menu, fills TrayHandles and creates the tray icon. Main thread, once.
Result<void, std::string> build_tray(const AppHandle& app);

// What a menu click may do, injectable so the handler can be driven without a shell.
struct TrayMenuActions {
  // The scheduler's current `auth`, or nullopt while no scheduler is published.
  std::function<std::optional<AuthState>()> current_auth;
  std::function<ClientResult<void>()> delete_device_token;
  std::function<ClientResult<void>()> delete_user_token;
  // Starts sign_out_task; not awaited.
  std::function<void()> start_sign_out;
  std::function<Result<void, std::string>(const std::string& url)> open_browser;
  std::function<void(int code)> request_exit;
};

// The real actions on `app`: the scheduler slot, the managed credential store, the system's
// browser and the shell's exit.
TrayMenuActions tray_menu_actions(const AppHandle& app);

// The address the "auth" item opens while not signed in.
std::string sign_in_url();

void on_tray_menu_event(const TrayMenuActions& actions, std::string_view id);
void on_tray_menu_event(const AppHandle& app, std::string_view id);

// Publishes the signed-out state; started by a sign-out from the menu.
asio::awaitable<void> sign_out_task(std::shared_ptr<PingScheduler> scheduler);

}  // namespace korvel
