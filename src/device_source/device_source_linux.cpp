// Linux stand-in: the monitors the kernel's DRM connectors report; no USB hubs, no USB4 devices.

#include "device_source/device_snapshot.hpp"
#include "device_source/drm_monitors.hpp"

namespace korvel {

namespace {

class DrmDeviceSource final : public DeviceSource {
 public:
  DeviceSnapshot take_device_snapshot() override {
    DeviceSnapshot snapshot;
    snapshot.monitors = read_drm_monitors("/sys/class/drm");
    return snapshot;
  }
};

}  // namespace

std::shared_ptr<DeviceSource> make_device_source() { return std::make_shared<DrmDeviceSource>(); }

}  // namespace korvel
