/*
 * Lists monitors from a DRM class directory by treating each entry whose name has a dash as a
 * connector. Only connectors with a non-empty edid file become records, kept in sorted path order
 * and marked built-in by connector type.
 */
#include "device_source/drm_monitors.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace korvel {

namespace {

// The connector type is compared by prefix, so "eDP-1" and "DSI-2" both count as built-in panels.
bool is_built_in_connector(std::string_view connector) {
  for (std::string_view prefix : {"eDP-", "LVDS-", "DSI-"}) {
    if (connector.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::vector<MonitorInfo> read_drm_monitors(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> connectors;
  std::error_code ec;
  // An error opening or stepping the directory ends the listing quietly and keeps the entries
  // found so far.
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find('-') != std::string::npos) connectors.push_back(it->path());
  }
  std::sort(connectors.begin(), connectors.end());

  std::vector<MonitorInfo> monitors;
  for (const auto& connector : connectors) {
    std::ifstream file(connector / "edid", std::ios::binary);
    if (!file) continue;
    std::vector<std::uint8_t> edid{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The kernel keeps the file of a connector with nothing plugged in, empty.
    if (edid.empty()) continue;
    const std::string name = connector.filename().string();
    MonitorInfo monitor;
    monitor.path = name;
    // This drops the card part, so "card0-eDP-1" leaves "eDP-1". The dash filter above ensures
    // find never misses here.
    monitor.built_in = is_built_in_connector(name.substr(name.find('-') + 1));
    monitor.edid = std::move(edid);
    monitors.push_back(std::move(monitor));
  }
  return monitors;
}

}  // namespace korvel
