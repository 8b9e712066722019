#pragma once
// What one look at the computer's displays and docks found. The records carry raw facts only
// (EDID bytes, instance ids, ancestor chains); classification turns them into identity keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

struct MonitorInfo {
  std::string path;  // the interface path as the system returned it, letter case kept
  std::optional<std::vector<std::uint8_t>> edid;
  bool built_in = false;
};

struct UsbHubInfo {
  std::string instance_id;
  std::string serial;                     // everything after the second backslash of the id
  std::vector<std::string> ancestor_ids;  // parent first, at most 32
  std::optional<std::string> name;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
};

struct Usb4DeviceInfo {
  std::optional<std::uint64_t> thunderbolt_id;
  std::string instance_id;
  std::optional<std::string> name;
  bool is_drive = false;
};

struct DeviceSnapshot {
  std::vector<MonitorInfo> monitors;
  std::vector<UsbHubInfo> usb_hubs;
  std::vector<Usb4DeviceInfo> usb4_devices;
};

class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  // Blocks on system calls: run it on the blocking pool. Failures inside are logged and cost one
  // device or one list; nothing is reported to the caller.
  virtual DeviceSnapshot take_device_snapshot() = 0;
};

// The platform's device source. It holds no state between snapshots.
std::shared_ptr<DeviceSource> make_device_source();

}  // namespace korvel
