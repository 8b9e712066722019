#pragma once
// Declarations of the device and power APIs that the mingw-w64 headers lack, in one place.
// Functions that older systems (and Wine) do not export are resolved at run time, never imported.
// Include only from _windows sources, after <windows.h>.

#include <windows.h>
#include <cfgmgr32.h>

extern "C" {

// {E6F07B5F-EE97-4A90-B076-33F57BF4EAA7}
inline constexpr GUID kGuidDevinterfaceMonitor = {
    0xe6f07b5f, 0xee97, 0x4a90, {0xb0, 0x76, 0x33, 0xf5, 0x7b, 0xf4, 0xea, 0xa7}};

// Configuration Manager notifications (cfgmgr32.dll; missing under Wine).
typedef DWORD(CALLBACK* KorvelCmNotifyCallback)(HCMNOTIFICATION notify, PVOID context, CM_NOTIFY_ACTION action,
                                                PCM_NOTIFY_EVENT_DATA event_data, DWORD event_data_size);
typedef CONFIGRET(WINAPI* KorvelCmRegisterNotification)(PCM_NOTIFY_FILTER filter, PVOID context,
                                                        KorvelCmNotifyCallback callback,
                                                        PHCMNOTIFICATION notify_context);
typedef CONFIGRET(WINAPI* KorvelCmUnregisterNotification)(HCMNOTIFICATION notify_context);

// Suspend and resume notifications (powrprof.dll).
typedef ULONG(CALLBACK* KorvelDeviceNotifyCallbackRoutine)(PVOID context, ULONG type, PVOID setting);
struct KorvelDeviceNotifySubscribeParameters {
  KorvelDeviceNotifyCallbackRoutine Callback;
  PVOID Context;
};
DWORD WINAPI PowerRegisterSuspendResumeNotification(DWORD flags, HANDLE recipient, PHPOWERNOTIFY registration);
DWORD WINAPI PowerUnregisterSuspendResumeNotification(HPOWERNOTIFY registration);

// Device watch: the USB hub interface class and the suspend/resume registration flag.
// {F18A0E88-C30C-11D0-8815-00A0C906BED8}
inline constexpr GUID kGuidDevinterfaceUsbHub = {
    0xf18a0e88, 0xc30c, 0x11d0, {0x88, 0x15, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0xd8}};
inline constexpr DWORD kDeviceNotifyCallback = 2;  // DEVICE_NOTIFY_CALLBACK

}  // extern "C"
