#pragma once
// Owners of the Win32 handles and system-allocated memory the program holds. Only the Windows
// bindings include this header.

#include "common/unique_handle.hpp"

#include <winsock2.h>
#include <windows.h>
// clang-format off
#include <ws2tcpip.h>  // first: netioapi.h declares the change notifications only after it
#include <iphlpapi.h>
#include <netioapi.h>
#include <objbase.h>
#include <setupapi.h>
#include <wincred.h>
#include <winhttp.h>
// clang-format on

namespace korvel {

// A handle that `Close` releases; its empty value is null, or INVALID_HANDLE_VALUE for the APIs
// that report failure so.
template <typename H, auto Close, bool EmptyIsInvalidValue = false>
struct Win32Traits {
  using handle_type = H;
  static H empty() noexcept {
    if constexpr (EmptyIsInvalidValue) {
      return reinterpret_cast<H>(INVALID_HANDLE_VALUE);
    } else {
      return nullptr;
    }
  }
  static void close(H handle) noexcept { Close(handle); }
};

// A kernel object (event, mutex, thread) whose empty value is null.
using UniqueHandleW = UniqueHandle<Win32Traits<HANDLE, &CloseHandle>>;
// A kernel object from an API that reports failure as INVALID_HANDLE_VALUE (CreateFileW).
using UniqueFileHandle = UniqueHandle<Win32Traits<HANDLE, &CloseHandle, true>>;
using UniqueRegKey = UniqueHandle<Win32Traits<HKEY, &RegCloseKey>>;
// A WinHTTP session, connection or request.
using UniqueWinHttp = UniqueHandle<Win32Traits<HINTERNET, &WinHttpCloseHandle>>;
// A device information set (SetupDiGetClassDevsW).
using UniqueDevInfo = UniqueHandle<Win32Traits<HDEVINFO, &SetupDiDestroyDeviceInfoList, true>>;
// Memory the system allocated for the caller, released with the allocator's own function.
template <typename T>
using UniqueLocalMemory = UniqueHandle<Win32Traits<T*, &LocalFree>>;
template <typename T>
using UniqueCoTaskMemory = UniqueHandle<Win32Traits<T*, &CoTaskMemFree>>;
using UniqueCredential = UniqueHandle<Win32Traits<PCREDENTIALW, &CredFree>>;
// A change-notification registration (NotifyIpInterfaceChange). Cancelling waits for a callback
// still running, so the callback's context must outlive this owner.
using UniqueMibNotification = UniqueHandle<Win32Traits<HANDLE, &CancelMibChangeNotify2>>;
// A window; destroy it on the thread that created it.
using UniqueWindow = UniqueHandle<Win32Traits<HWND, &DestroyWindow>>;
// A menu not attached to a window (a window destroys its own menu bar).
using UniqueMenu = UniqueHandle<Win32Traits<HMENU, &DestroyMenu>>;
// An icon made by CreateIconIndirect (not a shared one from LoadIcon).
using UniqueIcon = UniqueHandle<Win32Traits<HICON, &DestroyIcon>>;
// A bitmap not selected into a device context.
using UniqueBitmap = UniqueHandle<Win32Traits<HBITMAP, &DeleteObject>>;

// A function of `module` that some Windows versions (and Wine) lack, looked up at run time: a
// static import of a missing one stops the process at start. Null when the module or the function
// is missing.
template <typename Fn>
Fn system_function(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  FARPROC found = GetProcAddress(module, name);
  if (found == nullptr) return nullptr;
  // Through a generic function pointer type: the direct cast warns about differing signatures.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(found));
}

}  // namespace korvel
