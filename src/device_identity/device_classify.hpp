#pragma once
// Turns a device snapshot into the devices that carry a stable identity and those passed over,
// and writes the report the scan loop logs. Pure functions: no input, output or logging.

#include "device_source/device_snapshot.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class ScanTrigger : std::uint8_t { PlugIn = 0, Unplug = 1, Wake = 2, Start = 3 };

// "plug-in", "unplug", "wake", "start".
std::string_view scan_trigger_text(ScanTrigger trigger);

struct IdentifiedDevice {
  std::string key;
  std::optional<std::string> name;
  std::optional<std::string> serial_text;
  bool dock = false;
  bool unique = false;
};

struct SkippedDevice {
  std::string label;
  std::string reason;
};

struct ScanResult {
  std::vector<IdentifiedDevice> identified;
  std::vector<SkippedDevice> skipped;
  std::uint32_t unreadable_monitors = 0;
};

ScanResult classify_devices(const DeviceSnapshot& snapshot);

// `since_last_event`: the time from the burst's last event to the scan, when a burst caused it.
// The lines are joined by "\n" with none after the last. Keys, names, serials and labels come from
// the devices, so each is escaped and cut as any outside text in a log line; printable text is
// written unchanged.
std::string format_scan_report(ScanTrigger trigger, std::optional<std::chrono::nanoseconds> since_last_event,
                               const ScanResult& result);

}  // namespace korvel
