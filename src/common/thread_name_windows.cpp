#include "common/thread_name.hpp"

#include "common/wide.hpp"
#include "common/win32_handle.hpp"

namespace korvel {
namespace {

// Windows 10 1607 brought thread descriptions; older systems and Wine may lack them, so they are
// looked up at run time rather than imported.
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename Fn>
Fn kernel32_function(const char* name) {
  return system_function<Fn>(GetModuleHandleW(L"kernel32.dll"), name);
}

// Frees what GetThreadDescription allocated.
struct LocalText {
  PWSTR text = nullptr;
  LocalText() = default;
  LocalText(const LocalText&) = delete;
  LocalText& operator=(const LocalText&) = delete;
  ~LocalText() {
    if (text != nullptr) LocalFree(text);
  }
};

}  // namespace

void set_current_thread_name(std::string_view name) {
  static const auto set = kernel32_function<SetThreadDescriptionFn>("SetThreadDescription");
  if (set == nullptr) return;
  const std::wstring wide = to_wide(name);
  set(GetCurrentThread(), wide.c_str());
}

std::optional<std::string> current_thread_name() {
  static const auto get = kernel32_function<GetThreadDescriptionFn>("GetThreadDescription");
  if (get == nullptr) return std::nullopt;
  LocalText description;
  if (FAILED(get(GetCurrentThread(), &description.text)) || description.text == nullptr) return std::nullopt;
  return from_wide(description.text);
}

}  // namespace korvel
