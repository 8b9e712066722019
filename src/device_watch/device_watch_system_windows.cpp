// Windows: Configuration Manager interface notifications for the monitor and USB hub classes, and
// the suspend/resume notification. The Configuration Manager pair is looked up at run time: older
// systems (and Wine) do not export it, and a static import would end the process at the first call.

#include "device_watch/device_watch_system.hpp"

#include "common/win32_device_api.hpp"

namespace korvel::device_watch {

namespace {

DWORD CALLBACK on_cm_notification(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA,
                                  DWORD) {
  on_device_action(*static_cast<EventContext*>(context), static_cast<std::uint32_t>(action));
  return ERROR_SUCCESS;
}

ULONG CALLBACK on_power_notification(PVOID context, ULONG type, PVOID) {
  on_power_event(*static_cast<EventContext*>(context), static_cast<std::uint32_t>(type));
  return ERROR_SUCCESS;
}

class WindowsDeviceWatchSystem final : public DeviceWatchSystem {
 public:
  WindowsDeviceWatchSystem() {
    // Loaded once and never unloaded: the registrations (and a callback in progress) live in it
    // for as long as the process may hold one.
    static const HMODULE module = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr) {
      register_ = reinterpret_cast<KorvelCmRegisterNotification>(
          reinterpret_cast<void*>(GetProcAddress(module, "CM_Register_Notification")));
      unregister_ = reinterpret_cast<KorvelCmUnregisterNotification>(
          reinterpret_cast<void*>(GetProcAddress(module, "CM_Unregister_Notification")));
    }
  }

  std::uint32_t register_interface_notification(InterfaceClass interface_class, EventContext& context,
                                                SystemHandle& handle) override {
    handle = nullptr;
    if (register_ == nullptr || unregister_ == nullptr) return CR_CALL_NOT_IMPLEMENTED;
    CM_NOTIFY_FILTER filter;
    static_assert(sizeof(filter) == 416);
    ZeroMemory(&filter, sizeof(filter));
    filter.cbSize = sizeof(filter);
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid =
        interface_class == InterfaceClass::Monitor ? kGuidDevinterfaceMonitor : kGuidDevinterfaceUsbHub;
    HCMNOTIFICATION notification = nullptr;
    const CONFIGRET rc = register_(&filter, &context, &on_cm_notification, &notification);
    if (rc == CR_SUCCESS) handle = notification;
    return rc;
  }

  std::uint32_t unregister_interface_notification(SystemHandle handle) override {
    if (unregister_ == nullptr) return CR_CALL_NOT_IMPLEMENTED;
    return unregister_(static_cast<HCMNOTIFICATION>(handle));
  }

  std::uint32_t register_suspend_resume(EventContext& context, SystemHandle& handle) override {
    handle = nullptr;
    // The subscription record lives in the context, at one address for as long as the
    // registration may read it.
    auto record = std::make_shared<KorvelDeviceNotifySubscribeParameters>();
    record->Callback = &on_power_notification;
    record->Context = &context;
    context.system_record = record;
    HPOWERNOTIFY registration = nullptr;
    const DWORD rc = PowerRegisterSuspendResumeNotification(kDeviceNotifyCallback, record.get(), &registration);
    if (rc == ERROR_SUCCESS) handle = registration;
    return rc;
  }

  std::uint32_t unregister_suspend_resume(SystemHandle handle) override {
    return PowerUnregisterSuspendResumeNotification(static_cast<HPOWERNOTIFY>(handle));
  }

 private:
  KorvelCmRegisterNotification register_ = nullptr;
  KorvelCmUnregisterNotification unregister_ = nullptr;
};

}  // namespace

std::unique_ptr<DeviceWatchSystem> make_device_watch_system() {
  return std::make_unique<WindowsDeviceWatchSystem>();
}

}  // namespace korvel::device_watch
