/*
 * Assembles the compiled-in application context and a few strings built from the build-time
 * values. build_app_context fills the built-in configuration with the product names, icon paths
 * and an ordered plug-in settings object (the deep-link scheme, the updater endpoint, key and
 * install mode), then parses the product version, builds the permission table and attaches a
 * default window icon. The icon's pixels are computed at compile time into a static array that the
 * context's icon span refers to. A version that does not parse throws instead of yielding a
 * context.
 */
#include "config/app_context.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

namespace korvel {
namespace {

// 32 by 32 pixels at four bytes each is 4096 bytes.
constexpr std::uint32_t kIconSize = 32;

// A blue rounded square with a white "K"-like mark, drawn at compile time.
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_default_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  constexpr int n = static_cast<int>(kIconSize);
  constexpr int radius = 6;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // cx and cy are the distances into a 6-pixel corner square (x<6 gives 6-x, x>=26 gives x-25,
      // else 0). Pixel (0,0) has cx=cy=6 and 36+36 > 36, so the corner is cut away.
      int cx = x < radius ? radius - x : (x >= n - radius ? x - (n - radius - 1) : 0);
      int cy = y < radius ? radius - y : (y >= n - radius ? y - (n - radius - 1) : 0);
      bool inside = cx * cx + cy * cy <= radius * radius;
      bool stem = x >= 9 && x <= 12 && y >= 7 && y <= 24;
      int dy = y - 16;
      // The arm sits at x = 13 + |y-16|: at y=16 it covers x 12..15 and meets the stem, at y=7 it
      // covers 21..24, drawing a "<" beside the stem.
      int arm_x = 13 + (dy < 0 ? -dy : dy);
      bool arm = x >= arm_x - 1 && x <= arm_x + 2 && y >= 7 && y <= 24;
      std::size_t i = static_cast<std::size_t>((y * n + x) * 4);
      // Pixels outside the rounded square keep the array's zero fill, which is fully transparent.
      if (!inside) continue;
      bool white = stem || arm;
      px[i + 0] = white ? 0xFF : 0x1E;
      px[i + 1] = white ? 0xFF : 0x63;
      px[i + 2] = white ? 0xFF : 0xD6;
      px[i + 3] = 0xFF;
    }
  }
  return px;
}

constexpr auto kDefaultIcon = make_default_icon();

}  // namespace

std::string service_url(std::string_view path) {
  return fmt::format("https://app.{}{}", service_authority(), path);
}

std::string state_identifier() { return std::string(kIdentifier) + std::string(state_name_suffix()); }

std::string user_agent() { return fmt::format("Korvel-Companion/{}", product_version()); }

AppContext build_app_context(Assets assets) {
  AppContext context;

  context.config.product_name = kProductName;
  context.config.identifier = kIdentifier;
  context.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                 "icons/icon.icns", "icons/icon.ico"};

  // Ordered JSON keeps keys in the order they are set here when the settings are written out.
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  settings["deep-link"]["desktop"]["schemes"] = nlohmann::ordered_json::array({kUrlScheme});
  auto& updater = settings["updater"];
  updater["_endpoints_note"] =
      "Overridden at runtime by updater using KORVEL_AUTHORITY; kept here so the plugin initializes.";
  updater["endpoints"] = nlohmann::ordered_json::array({service_url("/companion-app/update")});
  updater["pubkey"] = update_public_key();
  updater["windows"]["installMode"] = "passive";
  context.config.plugin_settings = std::move(settings);

  context.assets = assets;

  auto version = SemVer::parse(product_version());
  if (!version) {
    throw std::logic_error(fmt::format("product version '{}' is not a semantic version", product_version()));
  }
  context.product_info = ProductInfo{kProductName, *version, "", "", kPackageName};

  context.permission_table = build_permission_table();

  // The span points at kDefaultIcon, which has static storage, so it stays valid for the whole
  // program.
  context.default_window_icon = RgbaIcon{kDefaultIcon, kIconSize, kIconSize};
  return context;
}

}  // namespace korvel
