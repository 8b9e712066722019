#pragma once
// The Linux stand-in's monitors: the connectors under /sys/class/drm that carry an EDID. USB hubs
// and USB4 devices are not looked at there.

#include "device_source/device_snapshot.hpp"

#include <filesystem>
#include <vector>

namespace korvel {

// One monitor per connector directory of `root` (named like "card0-HDMI-A-1") whose "edid" file
// is not empty, in name order; eDP, LVDS and DSI connectors are the built-in panels.
std::vector<MonitorInfo> read_drm_monitors(const std::filesystem::path& root);

}  // namespace korvel
