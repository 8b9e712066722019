// Windows: every snapshot reads the system afresh through the device APIs.

#include "device_source/device_facade.hpp"
#include "device_source/device_snapshot.hpp"
#include "device_source/snapshot_steps.hpp"

namespace korvel {

namespace {

class WindowsDeviceSource final : public DeviceSource {
 public:
  DeviceSnapshot take_device_snapshot() override {
    const std::unique_ptr<device::DeviceFacade> facade = device::make_system_device_facade();
    return device::take_device_snapshot(*facade);
  }
};

}  // namespace

std::shared_ptr<DeviceSource> make_device_source() { return std::make_shared<WindowsDeviceSource>(); }

}  // namespace korvel
