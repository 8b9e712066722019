// Installing a verified package on Windows: the installer goes into a fresh temporary folder and is
// started through the shell; once it runs, the program cleans up and ends so that it can be replaced.

#include "updater/update_facility.hpp"

#include "common/exit_now.hpp"
#include "common/os_error.hpp"
#include "common/shell_launch.hpp"
#include "common/wide.hpp"
#include "log/log.hpp"
#include "updater/installer_launch.hpp"
#include "updater/zip_installer.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <span>
#include <system_error>

namespace korvel {
namespace {

// A new folder of our own under the user's temporary folder: never one that already existed.
std::optional<std::filesystem::path> fresh_temp_dir() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto name = fmt::format("korvel-update-{:08x}{:08x}", random(), random());
    const std::filesystem::path dir = base / name;
    if (std::filesystem::create_directory(dir, ec) && !ec) return dir;
  }
  return std::nullopt;
}

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

Result<std::filesystem::path, std::string> msiexec_path_from(SystemDirectoryReader read_system_directory) {
  std::wstring dir(MAX_PATH, L'\0');
  UINT length = read_system_directory(dir.data(), static_cast<UINT>(dir.size()));
  if (length == 0) return fail(last_os_error_text());
  if (length >= dir.size()) {
    // Too small: the answer is the size needed, with the terminating null.
    dir.resize(length);
    length = read_system_directory(dir.data(), static_cast<UINT>(dir.size()));
    if (length == 0) return fail(last_os_error_text());
    if (length >= dir.size()) return fail(os_error_text(ERROR_INSUFFICIENT_BUFFER));
  }
  dir.resize(length);
  return std::filesystem::path(dir + L"\\msiexec.exe");
}

Result<std::filesystem::path, std::string> msiexec_path() { return msiexec_path_from(&GetSystemDirectoryW); }

Result<void, std::string> shell_open(const std::filesystem::path& program, const std::string& parameters) {
  // Nobody watches a start from the background: the shell must not put up its own error box.
  auto started = shell_launch(program.native(), to_wide(parameters), ShellErrorUi::Suppressed);
  if (!started) return fail("failed to start the installer: " + std::move(started).error());
  return {};
}

Result<void, std::string> install_update_package(const std::string& package, const UpdateFacilitySettings& settings) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
  const std::optional<PackageKind> kind = package_kind_of(bytes);
  if (!kind) return fail(std::string("invalid updater binary format"));
  const std::optional<std::filesystem::path> dir = fresh_temp_dir();
  if (!dir) return fail(std::string("failed to create temporary directory"));
  auto remove_dir = [&] {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
  };

  InstallerKind installer = InstallerKind::Nsis;
  std::filesystem::path file;
  if (*kind == PackageKind::Zip) {
    auto extracted = extract_zip_installer(bytes, *dir, settings.max_package_bytes);
    if (!extracted) {
      remove_dir();
      return fail(std::move(extracted).error());
    }
    installer = extracted->kind;
    file = extracted->path;
  } else {
    installer = *kind == PackageKind::Msi ? InstallerKind::Msi : InstallerKind::Nsis;
    file = *dir / (installer == InstallerKind::Msi ? "installer.msi" : "installer.exe");
    if (!write_file(file, package)) {
      remove_dir();
      return fail(std::string("failed to write the installer"));
    }
  }

  const std::span<const std::string> own_args =
      settings.program_args.empty() ? std::span<const std::string>() : std::span(settings.program_args).subspan(1);
  const std::string parameters = installer_parameters(installer, settings.install_mode, from_wide(file.wstring()), own_args);
  std::filesystem::path program = file;
  if (installer == InstallerKind::Msi) {
    auto msiexec = msiexec_path();
    if (!msiexec) {
      remove_dir();
      return fail("failed to find msiexec in the system folder: " + std::move(msiexec).error());
    }
    program = std::move(msiexec).value();
  }
  log::info(kUpdateFacilityTarget, "installing update {}", from_wide(file.wstring()));

  // The installer must be running before the program goes: a failed start leaves it as it was.
  auto started = settings.launch ? settings.launch(program, parameters) : shell_open(program, parameters);
  if (!started) {
    remove_dir();
    return started;
  }
  if (settings.cleanup) settings.cleanup();
  log::flush();
  if (settings.exit_process) {
    settings.exit_process(0);
    return {};
  }
  exit_now(0);
}

}  // namespace korvel
