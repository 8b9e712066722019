#include "common/shell_launch_windows.hpp"

#include "common/os_error.hpp"

#include <objbase.h>

namespace korvel {
namespace {

// A COM apartment for the length of one shell call. A thread that already has one keeps it: a
// second initialisation of the same kind only counts up (S_FALSE, balanced like S_OK), and one of
// the other kind (RPC_E_CHANGED_MODE) leaves the caller's apartment as it was, with nothing to undo.
class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }

 private:
  HRESULT result_;
};

// The shell's own small code for a failure (hInstApp), as a system error: only for a shell that
// failed without setting the thread's error.
DWORD system_error_of(INT_PTR code) {
  switch (code) {
    case SE_ERR_NOASSOC:
    case SE_ERR_ASSOCINCOMPLETE: return ERROR_NO_ASSOCIATION;
    case SE_ERR_SHARE: return ERROR_SHARING_VIOLATION;
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY: return ERROR_DDE_FAIL;
    case SE_ERR_DLLNOTFOUND: return ERROR_DLL_NOT_FOUND;
    case 0: return ERROR_OUTOFMEMORY;
    default: break;
  }
  // The others at or below 32 are system codes already.
  return code > 0 && code <= 32 ? static_cast<DWORD>(code) : DWORD{ERROR_GEN_FAILURE};
}

}  // namespace

Result<void, std::string> shell_launch_through(ShellExecuteExFunction execute, std::wstring_view target,
                                               std::wstring_view parameters, ShellErrorUi ui) {
  const std::wstring file(target);
  const std::wstring params(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Without NOASYNC the shell may finish the start on this thread after the call returns, which
  // a pool thread or a process about to end cannot wait for.
  info.fMask = SEE_MASK_NOASYNC | (ui == ShellErrorUi::Suppressed ? SEE_MASK_FLAG_NO_UI : 0);
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = params.empty() ? nullptr : params.c_str();
  info.nShow = SW_SHOWNORMAL;

  const ComApartment apartment;
  if (execute(&info)) return {};
  // Read before anything else runs on this thread, leaving the apartment included.
  const DWORD error = GetLastError();
  return fail(os_error_text(error != ERROR_SUCCESS ? error
                                                   : system_error_of(reinterpret_cast<INT_PTR>(info.hInstApp))));
}

Result<void, std::string> shell_launch(std::wstring_view target, std::wstring_view parameters, ShellErrorUi ui) {
  return shell_launch_through(&ShellExecuteExW, target, parameters, ui);
}

}  // namespace korvel
