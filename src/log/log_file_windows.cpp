#include "log/log_file.hpp"

#include "common/os_error.hpp"

#include <windows.h>

#include <algorithm>

namespace korvel::log {
namespace {

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

std::optional<std::string> AppendFile::open(const std::filesystem::path& path) {
  close();
  // Append-only access puts every write at the end of the file, whoever else writes to it. The
  // share modes let a second start of the program open, move and delete the file while this one
  // holds it, and the other way round; without delete sharing a rotation fails in either process.
  // Attribute access is for the size.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_error_text(GetLastError());
  handle_.reset(reinterpret_cast<std::intptr_t>(file));
  return std::nullopt;
}

void AppendFile::HandleTraits::close(std::intptr_t handle) noexcept { CloseHandle(as_handle(handle)); }

std::optional<std::string> AppendFile::size(std::uint64_t& bytes) const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_.get()), &size)) return os_error_text(GetLastError());
  bytes = static_cast<std::uint64_t>(size.QuadPart);
  return std::nullopt;
}

std::optional<std::string> AppendFile::write(std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_.get()), data.data(), chunk, &written, nullptr)) {
      return os_error_text(GetLastError());
    }
    if (written == 0) return os_error_text(ERROR_WRITE_FAULT);
    data.remove_prefix(written);
  }
  return std::nullopt;
}

}  // namespace korvel::log
