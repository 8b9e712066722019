#include "log/log_dir.hpp"

#include "common/os_error.hpp"
#include "common/win32_handle.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace korvel::log {
namespace {

// FOLDERID_LocalAppData, spelled out so the program needs no GUID import library.
constexpr KNOWNFOLDERID kLocalAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

}  // namespace

Result<std::filesystem::path, std::string> default_log_dir() {
  // The buffer is the caller's to free even when the call fails.
  UniqueCoTaskMemory<wchar_t> folder;
  const HRESULT hr = SHGetKnownFolderPath(kLocalAppData, 0, nullptr, folder.put());
  if (FAILED(hr)) {
    return fail("cannot find the local application-data folder: " + os_error_text(static_cast<unsigned long>(hr)));
  }
  return std::filesystem::path(folder.get()) / kAppIdentifier / "logs";
}

}  // namespace korvel::log
