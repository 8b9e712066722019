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

// A kernel object (event, mutex, thread, file) whose empty value is null.
struct KernelHandleTraits {
  using handle_type = HANDLE;
  static HANDLE empty() noexcept { return nullptr; }
  static void close(HANDLE handle) noexcept { CloseHandle(handle); }
};
using UniqueHandleW = UniqueHandle<KernelHandleTraits>;

// A kernel object from an API that reports failure as INVALID_HANDLE_VALUE (CreateFileW).
struct FileHandleTraits {
  using handle_type = HANDLE;
  static HANDLE empty() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE handle) noexcept { CloseHandle(handle); }
};
using UniqueFileHandle = UniqueHandle<FileHandleTraits>;

struct RegKeyTraits {
  using handle_type = HKEY;
  static HKEY empty() noexcept { return nullptr; }
  static void close(HKEY key) noexcept { RegCloseKey(key); }
};
using UniqueRegKey = UniqueHandle<RegKeyTraits>;

// A WinHTTP session, connection or request.
struct WinHttpTraits {
  using handle_type = HINTERNET;
  static HINTERNET empty() noexcept { return nullptr; }
  static void close(HINTERNET handle) noexcept { WinHttpCloseHandle(handle); }
};
using UniqueWinHttp = UniqueHandle<WinHttpTraits>;

// A device information set (SetupDiGetClassDevsW).
struct DevInfoTraits {
  using handle_type = HDEVINFO;
  static HDEVINFO empty() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HDEVINFO set) noexcept { SetupDiDestroyDeviceInfoList(set); }
};
using UniqueDevInfo = UniqueHandle<DevInfoTraits>;

// Memory the system allocated for the caller, released with the allocator's own function.
template <typename T>
struct LocalMemoryTraits {
  using handle_type = T*;
  static T* empty() noexcept { return nullptr; }
  static void close(T* memory) noexcept { LocalFree(memory); }
};
template <typename T>
using UniqueLocalMemory = UniqueHandle<LocalMemoryTraits<T>>;

template <typename T>
struct CoTaskMemoryTraits {
  using handle_type = T*;
  static T* empty() noexcept { return nullptr; }
  static void close(T* memory) noexcept { CoTaskMemFree(memory); }
};
template <typename T>
using UniqueCoTaskMemory = UniqueHandle<CoTaskMemoryTraits<T>>;

struct CredentialTraits {
  using handle_type = PCREDENTIALW;
  static PCREDENTIALW empty() noexcept { return nullptr; }
  static void close(PCREDENTIALW credential) noexcept { CredFree(credential); }
};
using UniqueCredential = UniqueHandle<CredentialTraits>;

// A change-notification registration (NotifyIpInterfaceChange). Cancelling waits for a callback
// still running, so the callback's context must outlive this owner.
struct MibNotificationTraits {
  using handle_type = HANDLE;
  static HANDLE empty() noexcept { return nullptr; }
  static void close(HANDLE registration) noexcept { CancelMibChangeNotify2(registration); }
};
using UniqueMibNotification = UniqueHandle<MibNotificationTraits>;

// A window; destroy it on the thread that created it.
struct WindowTraits {
  using handle_type = HWND;
  static HWND empty() noexcept { return nullptr; }
  static void close(HWND window) noexcept { DestroyWindow(window); }
};
using UniqueWindow = UniqueHandle<WindowTraits>;

// A menu not attached to a window (a window destroys its own menu bar).
struct MenuTraits {
  using handle_type = HMENU;
  static HMENU empty() noexcept { return nullptr; }
  static void close(HMENU menu) noexcept { DestroyMenu(menu); }
};
using UniqueMenu = UniqueHandle<MenuTraits>;

// An icon made by CreateIconIndirect (not a shared one from LoadIcon).
struct IconTraits {
  using handle_type = HICON;
  static HICON empty() noexcept { return nullptr; }
  static void close(HICON icon) noexcept { DestroyIcon(icon); }
};
using UniqueIcon = UniqueHandle<IconTraits>;

// A GDI object (bitmap, brush, ...) not selected into a device context.
template <typename T>
struct GdiObjectTraits {
  using handle_type = T;
  static T empty() noexcept { return nullptr; }
  static void close(T object) noexcept { DeleteObject(object); }
};
using UniqueBitmap = UniqueHandle<GdiObjectTraits<HBITMAP>>;

}  // namespace korvel
