#pragma once
// Taking the installer out of a ZIP package, through zlib's minizip.

#include "common/result.hpp"
#include "updater/installer.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace korvel {

// False for a name that could leave the folder it is extracted into: "..", an absolute path, a
// drive letter or any ":".
bool is_safe_entry_name(std::string_view name);

struct ZipInstaller {
  InstallerKind kind;
  std::filesystem::path path;
};

// Extracts the archive's first entry ending in ".exe" (NSIS) or ".msi" (MSI) into `dir` under a
// fixed name ("installer.exe" or "installer.msi"), and nothing else. Fails with "binary for the
// current target not found in the archive" when there is none, and on an unsafe entry name or an
// entry larger than `max_bytes`.
Result<ZipInstaller, std::string> extract_zip_installer(std::span<const std::uint8_t> archive,
                                                        const std::filesystem::path& dir, std::uint64_t max_bytes);

}  // namespace korvel
