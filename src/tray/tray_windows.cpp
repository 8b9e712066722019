// The tray on Windows: a notification-area icon (Shell_NotifyIconW, version 4) with a popup menu,
// driven through a hidden window of its own; balloons for notifications; the browser through
// the shell.

#include "tray/notification.hpp"
#include "tray/tray_platform.hpp"
#include "tray/tray_windows.hpp"

#include "common/os_error.hpp"
#include "common/shell_launch.hpp"
#include "common/utf.hpp"
#include "common/wide.hpp"
#include "common/win32_handle.hpp"
#include "config/product.hpp"
#include "log/log.hpp"
#include "shell/event_loop_windows.hpp"
#include "tray/icon_image.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvel {

const wchar_t* tray_window_class() {
  static const std::wstring name = to_wide(std::string(kIdentifier) + "-tray");
  return name.c_str();
}

namespace {

// Copies `text` into a fixed field, cut to fit without splitting a surrogate pair.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], std::wstring_view text) {
  std::size_t length = std::min(text.size(), N - 1);
  if (length > 0 && length < text.size() && is_high_surrogate(text[length - 1])) --length;
  std::copy_n(text.data(), length, field);
  field[length] = L'\0';
}

// An "&" in a menu text marks a mnemonic; texts from the service must show as they are.
std::wstring menu_text(std::string_view text) {
  std::wstring wide = to_wide(text);
  std::wstring out;
  out.reserve(wide.size());
  for (wchar_t c : wide) {
    out.push_back(c);
    if (c == L'&') out.push_back(L'&');
  }
  return out;
}

// Each failure's text is read right after the call that failed, before the owners release anything.
Result<UniqueIcon, std::string> icon_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                               std::uint32_t height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // rows from the top
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const UniqueBitmap color(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!color || bits == nullptr) return fail(last_os_error_text());
  auto* bgra = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    bgra[i * 4 + 0] = rgba[i * 4 + 2];
    bgra[i * 4 + 1] = rgba[i * 4 + 1];
    bgra[i * 4 + 2] = rgba[i * 4 + 0];
    bgra[i * 4 + 3] = rgba[i * 4 + 3];
  }
  // With a 32-bit colour bitmap the alpha channel decides; the mask only has to exist.
  std::vector<std::uint8_t> mask_bits(((width + 15) / 16) * 2 * height, 0);
  const UniqueBitmap mask(
      CreateBitmap(static_cast<int>(width), static_cast<int>(height), 1, 1, mask_bits.data()));
  if (!mask) return fail(last_os_error_text());
  // The icon keeps copies of both bitmaps.
  ICONINFO icon_info{TRUE, 0, 0, mask.get(), color.get()};
  UniqueIcon icon(CreateIconIndirect(&icon_info));
  if (!icon) return fail(last_os_error_text());
  return icon;
}

// Windows 10 1607 brought the per-DPI metrics; older systems answer at the system's DPI.
int system_tray_icon_size(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  using GetSystemMetricsForDpiFn = int(WINAPI*)(int, UINT);
  static const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  static const auto dpi_for_window = system_function<GetDpiForWindowFn>(user32, "GetDpiForWindow");
  static const auto metrics_for_dpi = system_function<GetSystemMetricsForDpiFn>(user32, "GetSystemMetricsForDpi");
  if (dpi_for_window != nullptr && metrics_for_dpi != nullptr && window != nullptr) {
    if (const UINT dpi = dpi_for_window(window); dpi != 0) {
      if (const int size = metrics_for_dpi(SM_CXSMICON, dpi); size > 0) return size;
    }
  }
  return GetSystemMetrics(SM_CXSMICON);
}

TrayIconSizeSource g_icon_size_source = &system_tray_icon_size;  // main thread only

class Win32Tray {
 public:
  Win32Tray() = default;
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;
  ~Win32Tray() { remove(); }

  Result<void, std::string> create(const TrayIconOptions& options, EventLoop& loop) {
    loop_ = &loop;
    ids_.clear();
    for (const auto& entry : options.menu->entries()) ids_.push_back(entry.id);
    on_menu_event_ = options.on_menu_event;
    tooltip_ = to_wide(options.tooltip);
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Win32Tray::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = tray_window_class();
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return fail("cannot register the tray window class: " + last_os_error_text());
    }
    // A hidden top-level window, not a message-only one: only top-level windows receive the
    // "TaskbarCreated" broadcast.
    window_.reset(CreateWindowExW(WS_EX_TOOLWINDOW, tray_window_class(), L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, nullptr));
    if (!window_) return fail("cannot create the tray window: " + last_os_error_text());
    SetWindowLongPtrW(window_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // An elevated program gets no broadcast from the ordinary Explorer unless its window lets
    // this one message through.
    if (taskbar_created_ != 0 && !ChangeWindowMessageFilterEx(window_.get(), taskbar_created_, MSGFLT_ALLOW, nullptr)) {
      const DWORD error = GetLastError();
      log::warn(kTrayTarget, "Failed to let the taskbar's restart notice through: {}", os_error_text(error));
    }

    menu_.reset(CreatePopupMenu());
    if (!menu_) return fail("cannot create the tray menu: " + last_os_error_text());
    const auto entries = options.menu->entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& entry = entries[i];
      const BOOL appended =
          entry.kind == TrayMenuEntry::Kind::Separator
              ? AppendMenuW(menu_.get(), MF_SEPARATOR, 0, nullptr)
              : AppendMenuW(menu_.get(), MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED), command_of(i),
                            menu_text(entry.text).c_str());
      if (!appended) return fail("cannot create a tray menu entry: " + last_os_error_text());
    }

    image_.assign(options.rgba.begin(), options.rgba.end());
    image_width_ = options.width;
    image_height_ = options.height;
    if (auto built = build_icon(); !built) return fail("cannot create the tray icon image: " + built.error());
    SetLastError(0);
    if (!add_icon()) {
      // The shell does not always say why it refused.
      const DWORD error = GetLastError();
      if (error == 0) return fail(std::string("cannot add the tray icon"));
      return fail("cannot add the tray icon: " + os_error_text(error));
    }
    return {};
  }

  // Main thread.
  void set_item_text(std::size_t position, const std::string& text) {
    if (!menu_) return;
    std::wstring wide = menu_text(text);
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_STRING;
    item.dwTypeData = wide.data();
    SetMenuItemInfoW(menu_.get(), command_of(position), FALSE, &item);  // a failure keeps the old text
  }

  // Main thread. Dropped while the shell has no icon of ours.
  void show_balloon(const std::string& title, const std::string& body) {
    if (!shown_) return;
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_INFO;
    copy_field(data.szInfoTitle, to_wide(title));
    copy_field(data.szInfo, to_wide(body));
    data.dwInfoFlags = NIIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  // Takes the icon out of the notification area and releases the system objects; idempotent.
  // The order matters: the shell's entry names the window, and the window must stop reaching this
  // object before it goes.
  void remove() {
    if (shown_) {
      NOTIFYICONDATAW data = icon_data();
      Shell_NotifyIconW(NIM_DELETE, &data);
      shown_ = false;
    }
    if (window_) SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
    window_.reset();
    menu_.reset();
    icon_.reset();
  }

  Win32TrayState state() const {
    Win32TrayState state;
    state.window = static_cast<bool>(window_);
    state.icon_shown = shown_;
    ICONINFO info{};
    if (icon_ && GetIconInfo(icon_.get(), &info)) {
      // GetIconInfo hands out copies of the icon's bitmaps.
      const UniqueBitmap color(info.hbmColor);
      const UniqueBitmap mask(info.hbmMask);
      BITMAP bitmap{};
      if (color && GetObjectW(color.get(), sizeof bitmap, &bitmap) != 0) {
        state.icon_width = bitmap.bmWidth;
        state.icon_height = bitmap.bmHeight;
      }
    }
    for (std::size_t i = 0; menu_ && i < ids_.size(); ++i) {
      wchar_t text[512] = {};
      GetMenuStringW(menu_.get(), static_cast<UINT>(i), text, 512, MF_BYPOSITION);
      state.menu_texts.push_back(from_wide(text));
      state.menu_enabled.push_back((GetMenuState(menu_.get(), static_cast<UINT>(i), MF_BYPOSITION) & MF_GRAYED) == 0);
    }
    return state;
  }

  HWND window() const { return window_.get(); }

  void on_taskbar_created() {
    // Explorer restarted and forgot every icon; a stale entry of ours would make the add fail.
    if (shown_) {
      NOTIFYICONDATAW data = icon_data();
      Shell_NotifyIconW(NIM_DELETE, &data);
      shown_ = false;
    }
    // The new taskbar may sit on a monitor of another DPI; a failed rebuild keeps the old image.
    (void)build_icon();
    if (!add_icon()) log::warn(kTrayTarget, "Failed to re-add the tray icon after the taskbar restarted");
  }

 private:
  static UINT command_of(std::size_t position) { return static_cast<UINT>(position + 1); }

  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_.get();
    data.uID = kTrayIconId;
    return data;
  }

  // The image at the notification area's size for the window's DPI: handed a larger one, the shell
  // shrinks it crudely.
  Result<void, std::string> build_icon() {
    const int size = g_icon_size_source(window_.get());
    if (size <= 0) return fail(std::string("no icon size"));
    const auto side = static_cast<std::uint32_t>(size);
    const std::vector<std::uint8_t> pixels = resample_rgba(image_, image_width_, image_height_, side);
    if (pixels.empty()) return fail(std::string("invalid tray icon"));
    auto icon = icon_from_rgba(pixels, side, side);
    if (!icon) return fail(std::move(icon).error());
    icon_ = std::move(icon).value();  // the shell keeps its own copy of an icon it was handed
    return {};
  }

  bool add_icon() {
    if (!window_ || !icon_) return false;
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kTrayCallbackMessage;
    data.hIcon = icon_.get();
    copy_field(data.szTip, tooltip_);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
    shown_ = true;
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    return true;
  }

  void show_menu(int x, int y) {
    // Without the foreground the menu would not close on a click elsewhere; the WM_NULL after it
    // makes the next click work as well.
    SetForegroundWindow(window_.get());
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    const auto command = static_cast<UINT>(
        TrackPopupMenu(menu_.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | align, x, y, 0,
                       window_.get(), nullptr));
    PostMessageW(window_.get(), WM_NULL, 0, 0);
    if (command == 0 || command > ids_.size() || ids_[command - 1].empty() || !on_menu_event_) return;
    on_menu_event_(ids_[command - 1]);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      if (message == kTrayCallbackMessage) {
        // Version 4: the event in the low word, the anchor point in wparam.
        switch (LOWORD(lparam)) {
          case NIN_SELECT:
          case NIN_KEYSELECT:
          case WM_CONTEXTMENU:
            self->show_menu(static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam)));
            break;
          default:
            break;
        }
        return 0;
      }
      if (self->taskbar_created_ != 0 && message == self->taskbar_created_) {
        self->on_taskbar_created();
        return 0;
      }
      if (self->loop_ != nullptr && handle_end_message(*self->loop_, message)) return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // Released by remove(), which the destructor calls, in the order it needs.
  UniqueWindow window_;
  UniqueMenu menu_;
  UniqueIcon icon_;
  std::vector<std::uint8_t> image_;  // the source of icon_, in the form TrayIconOptions gives it
  std::uint32_t image_width_ = 0;
  std::uint32_t image_height_ = 0;
  EventLoop* loop_ = nullptr;  // the loop outlives the tray: it runs until the process ends
  UINT taskbar_created_ = 0;
  bool shown_ = false;
  std::wstring tooltip_;
  std::vector<std::string> ids_;  // by position; empty for separators
  std::function<void(const std::string&)> on_menu_event_;
};

}  // namespace

Result<void, std::string> create_tray_icon(const AppHandle& app, TrayIconOptions options) {
  if (!options.menu || options.rgba.size() != std::size_t{options.width} * options.height * 4) {
    return fail(std::string("invalid tray icon"));
  }
  auto tray = std::make_shared<Win32Tray>();
  if (!app->manage(tray)) return fail(std::string("the tray icon already exists"));
  auto created = tray->create(options, app->loop());
  // On failure the half-built tray stays managed, so nothing shows a balloon on it; start-up ends.
  if (!created) return created;

  options.menu->set_observer([weak_app = std::weak_ptr<App>(app), weak_tray = std::weak_ptr<Win32Tray>(tray)](
                                 std::size_t position, const std::string& text) {
    auto app = weak_app.lock();
    if (!app) return;
    app->post([weak_tray, position, text] {
      if (auto tray = weak_tray.lock()) tray->set_item_text(position, text);
    });
  });
  app->on_exit([weak_tray = std::weak_ptr<Win32Tray>(tray)] {
    if (auto tray = weak_tray.lock()) tray->remove();
  });
  return {};
}

void show_notification(const AppHandle& app, std::string title, std::string body) {
  if (!app) return;
  app->post([weak_app = std::weak_ptr<App>(app), title = std::move(title), body = std::move(body)] {
    auto app = weak_app.lock();
    if (!app) return;
    if (auto tray = app->try_state<Win32Tray>()) tray->show_balloon(title, body);
  });
}

Result<void, std::string> open_in_browser(const std::string& url) {
  // The user asked for the page: if the shell cannot open it, it may say so itself.
  return shell_launch(to_wide(url), L"", ShellErrorUi::Shown);
}

void win32_tray_set_icon_size_source(TrayIconSizeSource source) {
  g_icon_size_source = source != nullptr ? source : &system_tray_icon_size;
}

std::optional<Win32TrayState> win32_tray_state(const AppHandle& app) {
  auto tray = app->try_state<Win32Tray>();
  if (!tray) return std::nullopt;
  return tray->state();
}

void win32_tray_simulate_taskbar_created(const AppHandle& app) {
  auto tray = app->try_state<Win32Tray>();
  if (tray && tray->window() != nullptr) SendMessageW(tray->window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
}

}  // namespace korvel
