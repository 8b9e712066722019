#include "tray/tray.hpp"

#include "config/app_context.hpp"
#include "log/log.hpp"
#include "tray/tray_platform.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace korvel {

std::vector<TrayMenuEntry> tray_menu_entries() {
  using Kind = TrayMenuEntry::Kind;
  return {
      {Kind::Item, std::string(kStatusItemId), std::string(kCheckingText), false},
      {Kind::Separator, {}, {}, false},
      {Kind::Item, std::string(kAuthItemId), std::string(kSignInText), true},
      {Kind::Separator, {}, {}, false},
      {Kind::Item, std::string(kQuitItemId), std::string(kQuitText), true},
  };
}

TrayMenu::TrayMenu(std::vector<TrayMenuEntry> entries) : entries_(std::move(entries)) {}

std::vector<TrayMenuEntry> TrayMenu::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::optional<std::size_t> TrayMenu::position_of(std::string_view id) const {
  // Entries never move, so the position can be looked up without the lock's help later on.
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].kind == TrayMenuEntry::Kind::Item && entries_[i].id == id) return i;
  }
  return std::nullopt;
}

std::optional<std::string> TrayMenu::text(std::string_view id) const {
  auto position = position_of(id);
  if (!position) return std::nullopt;
  std::lock_guard lock(mutex_);
  return entries_[*position].text;
}

bool TrayMenu::set_text(std::string_view id, std::string text) {
  auto position = position_of(id);
  if (!position) return false;
  std::lock_guard lock(mutex_);
  entries_[*position].text = std::move(text);
  // Under the lock, so the binding sees the changes in the order they were made.
  if (observer_) observer_(*position, entries_[*position].text);
  return true;
}

void TrayMenu::set_observer(TextObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

namespace {

constexpr std::size_t kIconBytes = std::size_t{kTrayIconSize} * kTrayIconSize * 4;

// Coverage of one pixel by the mark: a ring with a dot in its middle (presence on site). Each
// pixel is sampled 4x4 times so the edges are smooth at every size the shell scales it to.
std::uint8_t mark_alpha(std::uint32_t x, std::uint32_t y) {
  constexpr double kCentre = kTrayIconSize / 2.0;
  constexpr double kOuter = 29.0;
  constexpr double kInner = 20.0;
  constexpr double kDot = 11.0;
  constexpr int kSamples = 4;
  int covered = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      const double px = x + (sx + 0.5) / kSamples - kCentre;
      const double py = y + (sy + 0.5) / kSamples - kCentre;
      const double r = std::sqrt(px * px + py * py);
      if ((r <= kOuter && r >= kInner) || r <= kDot) ++covered;
    }
  }
  return static_cast<std::uint8_t>((covered * 255 + (kSamples * kSamples) / 2) / (kSamples * kSamples));
}

std::array<std::uint8_t, kIconBytes> draw_icon() {
  std::array<std::uint8_t, kIconBytes> rgba{};
  for (std::uint32_t y = 0; y < kTrayIconSize; ++y) {
    for (std::uint32_t x = 0; x < kTrayIconSize; ++x) {
      rgba[(std::size_t{y} * kTrayIconSize + x) * 4 + 3] = mark_alpha(x, y);
    }
  }
  return rgba;
}

}  // namespace

std::span<const std::uint8_t> tray_icon_rgba() {
  static const std::array<std::uint8_t, kIconBytes> icon = draw_icon();
  return icon;
}

Result<void, std::string> build_tray(const AppHandle& app) {
  auto menu = std::make_shared<TrayMenu>(tray_menu_entries());
  auto handles = std::make_shared<TrayHandles>(TrayHandles{
      std::make_shared<TrayMenuItem>(menu, std::string(kStatusItemId)),
      std::make_shared<TrayMenuItem>(menu, std::string(kAuthItemId)),
      menu,
  });
  // A second build keeps the first handles: the view task already writes to them.
  if (!app->manage(handles)) menu = app->try_state<TrayHandles>()->menu;

  TrayIconOptions options;
  options.rgba = tray_icon_rgba();
  options.width = kTrayIconSize;
  options.height = kTrayIconSize;
  options.tooltip = kProductName;
  options.menu = menu;
  options.on_menu_event = [weak = std::weak_ptr<App>(app)](const std::string& id) {
    if (auto app = weak.lock()) on_tray_menu_event(app, id);
  };
  return create_tray_icon(app, std::move(options));
}

std::string sign_in_url() { return service_url(kSignInPath); }

void on_tray_menu_event(const TrayMenuActions& actions, std::string_view id) {
  if (id == kAuthItemId) {
    // The state at the moment of the click decides, not the item's text.
    if (actions.current_auth() == AuthState::SignedIn) {
      log::info(kTrayTarget, "User signed out via tray menu");
      if (auto deleted = actions.delete_device_token(); !deleted) {
        log::error(kTrayTarget, "Failed to delete {} token during sign out: {}", "device", deleted.error().display());
      }
      if (auto deleted = actions.delete_user_token(); !deleted) {
        log::error(kTrayTarget, "Failed to delete {} token during sign out: {}", "legacy", deleted.error().display());
      }
      actions.start_sign_out();
      return;
    }
    if (auto opened = actions.open_browser(sign_in_url()); !opened) {
      log::error(kTrayTarget, "Failed to open browser: {}", opened.error());
    }
  } else if (id == kQuitItemId) {
    actions.request_exit(0);
  }
}

void on_tray_menu_event(const AppHandle& app, std::string_view id) { on_tray_menu_event(tray_menu_actions(app), id); }

}  // namespace korvel
