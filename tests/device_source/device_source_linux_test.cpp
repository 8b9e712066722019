// The Linux stand-in looks at monitors only.

#include "device_source/device_snapshot.hpp"

#include <gtest/gtest.h>

namespace korvel::testing {
namespace {

TEST(DeviceSourceLinux, SnapshotHasNoHubsAndNoUsb4Devices) {
  const std::shared_ptr<DeviceSource> source = make_device_source();
  ASSERT_NE(source, nullptr);
  const DeviceSnapshot snapshot = source->take_device_snapshot();
  EXPECT_TRUE(snapshot.usb_hubs.empty());
  EXPECT_TRUE(snapshot.usb4_devices.empty());
  // Monitors may be absent, but every monitor that is listed must carry a non-empty EDID, because
  // connectors whose EDID is missing or empty are left out of the list.
  for (const MonitorInfo& monitor : snapshot.monitors) {
    ASSERT_TRUE(monitor.edid.has_value());
    EXPECT_FALSE(monitor.edid->empty());
  }
}

}  // namespace
}  // namespace korvel::testing
