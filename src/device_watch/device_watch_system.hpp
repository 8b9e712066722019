#pragma once
// The seam between the device watch's policy (what is registered, in which order, what a callback
// sends, how a half-built watch is torn down) and the system calls that make the registrations.
// The Windows binding (device_watch_system_windows.cpp) goes to Configuration Manager and the
// power API; the Linux stand-in registers nothing. Tests put a fake here.

#include "device_watch/device_watch.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace korvel::device_watch {

inline constexpr std::string_view kLogTarget = "korvel_companion_lib::device_watch_windows";

// The values the system hands to the callbacks.
inline constexpr std::uint32_t kActionInterfaceArrival = 0;  // CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL
inline constexpr std::uint32_t kActionInterfaceRemoval = 1;  // CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL
inline constexpr std::uint32_t kPowerResumeAutomatic = 18;   // PBT_APMRESUMEAUTOMATIC

enum class InterfaceClass : std::uint8_t { Monitor, UsbHub };

// A registration handle as the system gives it (HCMNOTIFICATION, HPOWERNOTIFY).
using SystemHandle = void*;

// What every callback reaches through its context value. It stays at one address for as long as
// any registration may call back.
struct EventContext {
  explicit EventContext(DeviceEventChannel channel) : sender(std::move(channel)) {}
  EventContext(const EventContext&) = delete;
  EventContext& operator=(const EventContext&) = delete;

  // Held only while a callback sends and while the watch empties the slot, so a callback still
  // running when the slot is emptied either sends before or finds nothing.
  std::mutex mutex;
  std::optional<DeviceEventChannel> sender;
  // A record a system registration points at (the suspend/resume subscription); owned here so it
  // lives exactly as long as the context.
  std::shared_ptr<void> system_record;
};

// The four system operations. Each returns the system's status code, 0 for success.
class DeviceWatchSystem {
 public:
  virtual ~DeviceWatchSystem() = default;
  // Arrival and removal of interfaces of `interface_class`, delivered to on_device_action.
  virtual std::uint32_t register_interface_notification(InterfaceClass interface_class, EventContext& context,
                                                        SystemHandle& handle) = 0;
  virtual std::uint32_t unregister_interface_notification(SystemHandle handle) = 0;
  // Suspend and resume, delivered to on_power_event. A success with a null handle counts as no
  // registration.
  virtual std::uint32_t register_suspend_resume(EventContext& context, SystemHandle& handle) = 0;
  virtual std::uint32_t unregister_suspend_resume(SystemHandle handle) = 0;
};

// The system's own operations on this platform.
std::unique_ptr<DeviceWatchSystem> make_device_watch_system();

// The callbacks' work, called by the bindings with the context value they were given; never
// throws. Interface arrival and removal, and the automatic resume, become events; anything else
// is ignored.
void on_device_action(EventContext& context, std::uint32_t action);
void on_power_event(EventContext& context, std::uint32_t type);

// The event an action or power type gives, if any.
std::optional<DeviceEventKind> kind_of_device_action(std::uint32_t action);
std::optional<DeviceEventKind> kind_of_power_event(std::uint32_t type);

Result<DeviceWatch, std::string> start_device_watch(DeviceEventChannel sender,
                                                    std::unique_ptr<DeviceWatchSystem> system);

}  // namespace korvel::device_watch
