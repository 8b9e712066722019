// One real snapshot through the system's device APIs. Under Wine the machine shows one monitor
// interface without an EDID value, named by one internal display path in other letter case, and
// neither USB hubs nor USB4 devices.

#include "device_source/device_facade.hpp"
#include "device_source/device_snapshot.hpp"
#include "device_source/snapshot_steps.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::testing {
namespace {

constexpr std::string_view kTarget = "[korvel_companion_lib::device_source_windows]";

TEST(DeviceSourceWindows, RealSnapshotListsTheBuiltInMonitor) {
  LogCapture capture;
  const DeviceSnapshot snapshot = make_device_source()->take_device_snapshot();

  ASSERT_EQ(snapshot.monitors.size(), 1u);
  const MonitorInfo& monitor = snapshot.monitors[0];
  EXPECT_TRUE(monitor.path.starts_with("\\\\?\\")) << monitor.path;
  EXPECT_NE(device::ascii_lower(monitor.path).find("default_monitor"), std::string::npos) << monitor.path;
  EXPECT_TRUE(monitor.built_in);
  EXPECT_TRUE(snapshot.usb_hubs.empty());
  EXPECT_TRUE(snapshot.usb4_devices.empty());

  // The only warning is the monitor's missing EDID value, if the machine has none.
  for (const std::string& line : capture.lines()) {
    if (line.find(std::string(kTarget) + "[WARN]") == std::string::npos) continue;
    EXPECT_NE(line.find("Monitor " + monitor.path + " has no EDID value (status 2, type "), std::string::npos)
        << line;
    EXPECT_FALSE(monitor.edid.has_value());
  }
  EXPECT_EQ(capture.count(std::string(kTarget) + "[ERROR]"), 0u);
}

TEST(DeviceSourceWindows, DisplayConfigurationNamesTheMonitorInOtherLetterCase) {
  const std::unique_ptr<device::DeviceFacade> facade = device::make_system_device_facade();
  const device::BuiltInPaths paths = device::query_built_in_paths(*facade);
  ASSERT_FALSE(paths.empty());
  bool any_built_in = false;
  for (const auto& [path, built_in] : paths) {
    EXPECT_EQ(path, device::ascii_lower(path));
    any_built_in = any_built_in || built_in;
  }
  EXPECT_TRUE(any_built_in);
}

}  // namespace
}  // namespace korvel::testing
