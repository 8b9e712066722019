#pragma once
// The context compiled into the program: everything the shell needs to know about the
// application before it starts. There is no configuration file.

#include "config/permission_table.hpp"
#include "config/product.hpp"
#include "config/semver.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvel {

// Pixels as red, green, blue, alpha bytes, row by row from the top.
struct RgbaIcon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The application ships no web content, so its asset set holds nothing.
struct Assets {};

struct WindowConfig {};

struct BuiltinConfig {
  std::string product_name;
  std::optional<std::string> version;  // the version is carried by ProductInfo
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::vector<std::string> bundle_icons;
  nlohmann::ordered_json plugin_settings;
};

struct ProductInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  BuiltinConfig config;
  Assets assets;
  std::optional<RgbaIcon> default_window_icon;
  std::optional<RgbaIcon> app_icon;
  std::optional<RgbaIcon> tray_icon;
  ProductInfo product_info;
  PermissionTable permission_table;
  std::optional<std::string> global_api_scripts;
};

// The product version text, the service authority and the update key fixed at build time.
std::string_view product_version();
std::string_view service_authority();
std::string_view update_public_key();

// What a build appends to the identifier in the names of the state it keeps on the machine (the
// single-instance objects, the credentials): nothing in the program. The test build has its own,
// so its tests leave the state of a copy of the program that runs beside them alone.
std::string_view state_name_suffix();
// The identifier with that suffix.
std::string state_identifier();

// "https://app.{authority}" with the path appended.
std::string service_url(std::string_view path = {});

// "Korvel-Companion/<version>", sent with every service request.
std::string user_agent();

// Builds the context; runs once, on the context-creation thread. Throws only on a broken build
// (a version text that does not parse), which ends that thread abnormally.
AppContext build_app_context(Assets assets);

}  // namespace korvel
