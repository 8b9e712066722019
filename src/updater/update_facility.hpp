#pragma once
// The update facility: asks the update endpoint for a release manifest, downloads the package it
// names, verifies its signature and starts its installer. The update loop reaches it through the
// small interfaces below (plug-in -> builder -> updater), so a fake can stand in for it.

#include "common/result.hpp"
#include "updater/installer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The facility's own log target, apart from the program's modules.
inline constexpr std::string_view kUpdateFacilityTarget = "korvel_update_facility";

// What a check found.
struct UpdateRecord {
  std::string version;          // normal form, without leading "v"s
  std::string current_version;  // the running version
  std::string target;           // the operating-system word of the request
  std::string download_url;
  std::string signature;
  nlohmann::ordered_json raw_json;  // the manifest as received
};

// Per received chunk: its length in bytes and the total length when the answer declared one.
using DownloadChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;
using DownloadDoneCallback = std::function<void()>;

class Updater {
 public:
  virtual ~Updater() = default;
  // No update (nullopt), an update, or the reason the check failed.
  virtual Result<std::optional<UpdateRecord>, std::string> check() = 0;
  // Downloads, verifies and installs. Where installing ends the process it does not return on success.
  virtual Result<void, std::string> download_and_install(const UpdateRecord& update,
                                                         const DownloadChunkCallback& on_chunk,
                                                         const DownloadDoneCallback& on_done) = 0;
};

class UpdaterBuilder {
 public:
  virtual ~UpdaterBuilder() = default;
  virtual Result<void, std::string> set_endpoints(std::vector<std::string> endpoints) = 0;
  virtual Result<std::unique_ptr<Updater>, std::string> build() = 0;
};

// The shell's updater plug-in, as the update loop sees it.
class UpdaterPlugin {
 public:
  virtual ~UpdaterPlugin() = default;
  virtual std::unique_ptr<UpdaterBuilder> builder() = 0;
  // Starts the program again and ends this process.
  virtual void restart() = 0;
};

inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// Starts `program` with `parameters`; success when the system started it.
using InstallerLauncher = std::function<Result<void, std::string>(const std::filesystem::path& program,
                                                                  const std::string& parameters)>;

struct UpdateFacilitySettings {
  std::string pubkey;                          // the "pubkey" setting
  InstallMode install_mode = InstallMode::Passive;
  std::string current_version;                 // the running version text
  std::vector<std::string> program_args;       // the program's own arguments, executable path first
  std::function<void()> cleanup;               // the shell's clean-up before the process ends
  std::optional<std::string> installer_kind = std::string("nsis");  // stamped by packaging; none: "unknown"
  // Bounds of the requests.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds check_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds download_idle_timeout{std::chrono::seconds(60)};
  // However steadily the bytes come, a download that takes longer than this is given up: the
  // daily cycle waits for it.
  std::chrono::milliseconds download_total_timeout{std::chrono::hours(1)};
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // Tests only: the authorities to trust in place of the system's, and the installer start and the
  // process end (the real ones start the installer through the shell and end the process).
  std::string ca_file;
  InstallerLauncher launch;
  std::function<void(int)> exit_process;
};

// The real plug-in over these settings.
std::shared_ptr<UpdaterPlugin> make_update_facility(UpdateFacilitySettings settings);

// The settings of the built-in configuration's "updater" object: "pubkey" and "windows" ->
// "installMode" (passive when absent).
Result<UpdateFacilitySettings, std::string> update_settings_from_config(const nlohmann::ordered_json& updater);

// Outside text (an address, a signature, an error with an address in it) made fit for an update
// log line or error text: escaped, and cut only where it is longer than any real one.
std::string update_text_for_log(std::string_view text);

// "404 Not Found": the number and its standard reason phrase.
std::string status_with_reason(unsigned status);

// Installs a verified package: tells its kind, writes it (or the installer taken from a ZIP) to a
// fresh temporary folder, starts the installer with the mode's parameters, runs the clean-up and
// ends the process. Returns only on failure. Platforms that cannot install say so.
Result<void, std::string> install_update_package(const std::string& package, const UpdateFacilitySettings& settings);

}  // namespace korvel
