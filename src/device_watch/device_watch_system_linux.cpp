// Linux stand-in: the watch starts and holds no registration, so no event ever comes and no scan
// runs on wake; the device scan loop still runs its start and sign-in scans.

#include "device_watch/device_watch_system.hpp"

namespace korvel::device_watch {

namespace {

class NoDeviceWatchSystem final : public DeviceWatchSystem {
 public:
  std::uint32_t register_interface_notification(InterfaceClass, EventContext&, SystemHandle& handle) override {
    handle = nullptr;
    return 0;
  }
  std::uint32_t unregister_interface_notification(SystemHandle) override { return 0; }
  // No resume source here: a success without a handle, so the watch says it runs without resume.
  std::uint32_t register_suspend_resume(EventContext&, SystemHandle& handle) override {
    handle = nullptr;
    return 0;
  }
  std::uint32_t unregister_suspend_resume(SystemHandle) override { return 0; }
};

}  // namespace

std::unique_ptr<DeviceWatchSystem> make_device_watch_system() { return std::make_unique<NoDeviceWatchSystem>(); }

}  // namespace korvel::device_watch
