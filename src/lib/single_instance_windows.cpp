#include "lib/single_instance.hpp"

#include "common/os_error.hpp"
#include "common/process.hpp"
#include "common/wide.hpp"
#include "common/win32_handle.hpp"
#include "log/log.hpp"
#include "shell/event_loop_windows.hpp"

#include <windows.h>

namespace korvel {
namespace {

// The window procedure has no context argument; one process holds one single-instance window.
HandoverHandler g_handler;
EventLoop* g_loop = nullptr;

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    // The data come from another process: check the kind and the size before reading any byte.
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    if (data == nullptr || data->dwData != kHandoverKind) return FALSE;
    if (data->cbData > kMaxHandoverBytes || (data->cbData > 0 && data->lpData == nullptr)) return FALSE;
    auto handover = decode_handover(std::string_view(static_cast<const char*>(data->lpData), data->cbData));
    if (!handover) return FALSE;
    if (g_handler) g_handler(std::move(*handover));
    return TRUE;
  }
  if (g_loop != nullptr && handle_end_message(*g_loop, message)) return 0;
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

MutexCreation mutex_creation(bool created, DWORD error) {
  if (!created) return error == ERROR_ACCESS_DENIED ? MutexCreation::AccessDenied : MutexCreation::Failed;
  return error == ERROR_ALREADY_EXISTS ? MutexCreation::Exists : MutexCreation::Created;
}

}  // namespace

Result<InstanceRole, std::string> claim_single_instance(EventLoop& loop, const std::vector<std::string>& args,
                                                        HandoverHandler handler) {
  const InstanceNames names = own_instance_names();
  std::wstring mutex_name = to_wide(names.mutex);
  std::wstring class_name = to_wide(names.window_class);
  std::wstring title = to_wide(names.window_title);

  UniqueHandleW mutex(CreateMutexW(nullptr, TRUE, mutex_name.c_str()));
  const DWORD mutex_error = GetLastError();
  switch (claim_step(mutex_creation(static_cast<bool>(mutex), mutex_error))) {
    case ClaimStep::Fail:
      return fail(os_error_text(mutex_error));
    case ClaimStep::LookForRunningOne: {
      mutex.reset();
      HWND running = FindWindowW(class_name.c_str(), title.c_str());
      if (running == nullptr) return InstanceRole::Ordinary;
      std::string data = encode_handover(current_directory(), args);
      COPYDATASTRUCT message{kHandoverKind, static_cast<DWORD>(data.size()), data.data()};
      const LRESULT sent = SendMessageTimeoutW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&message),
                                               SMTO_ABORTIFHUNG, static_cast<UINT>(kHandoverTimeout.count()), nullptr);
      const DWORD send_error = GetLastError();
      if (sent == 0) {
        // Given up on as hung, the send may leave no error; it failed all the same.
        return handover_not_taken(
            os_error_text(send_error != ERROR_SUCCESS ? send_error : static_cast<DWORD>(ERROR_TIMEOUT)));
      }
      return InstanceRole::HandedOver;
    }
    case ClaimStep::TakeRole:
      break;
  }

  g_handler = std::move(handler);
  g_loop = &loop;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = class_name.c_str();
  if (RegisterClassExW(&wc) == 0) return fail(os_error_text(GetLastError()));
  HWND window = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TRANSPARENT | WS_EX_LAYERED | WS_EX_TOOLWINDOW,
                                class_name.c_str(), title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                                nullptr);
  if (window == nullptr) return fail(os_error_text(GetLastError()));
  // A visible pop-up of no size: findable by other processes, yet nothing shows.
  SetWindowLongPtrW(window, GWL_STYLE, static_cast<LONG_PTR>(WS_VISIBLE | WS_POPUP));
  // When this instance runs elevated, the system drops messages from ordinary processes unless the
  // window lets them through; the hand-over is the only one it takes from them.
  if (!ChangeWindowMessageFilterEx(window, WM_COPYDATA, MSGFLT_ALLOW, nullptr)) {
    const DWORD error = GetLastError();
    log::warn(log::kRootTarget, "Failed to let hand-overs from other processes through: {}", os_error_text(error));
  }
  // The mutex stays held, and the window stays, for the life of the process: the system closes
  // both when it ends. A failure before this point closes the mutex through its owner.
  [[maybe_unused]] const HANDLE held = mutex.release();
  return InstanceRole::First;
}

}  // namespace korvel
