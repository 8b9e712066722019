/*
 * Turns the update settings into an updater plugin. Facility shares one read-only settings object
 * with every builder and updater it makes; FacilityBuilder accepts only https endpoints and builds
 * a FacilityUpdater over them. check tries the endpoints in order until one yields a manifest,
 * then picks this platform's package when the manifest offers a newer version.
 * download_and_install checks the signature's form before fetching, streams the package into a
 * capped PackageBuffer, verifies it and hands it to install_update_package, and restart ends the
 * process afterwards. The free functions read the settings from the configuration and phrase
 * values for messages.
 */
#include "updater/update_facility.hpp"

#include "common/exit_now.hpp"
#include "common/text.hpp"
#include "config/semver.hpp"
#include "http_client/stream_get.hpp"
#include "log/log.hpp"
#include "updater/minisign.hpp"
#include "updater/package_buffer.hpp"
#include "updater/update_manifest.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <span>
#include <utility>

namespace korvel {
namespace {

constexpr std::string_view kTarget = kUpdateFacilityTarget;
// The facility names itself, apart from the service API's user agent.
constexpr char kFacilityUserAgent[] = "korvel-update-facility/1.0";
// This program ships for 64-bit Windows only; the Linux stand-in asks as that build does.
constexpr char kTargetWord[] = "windows";
// kTargetWord and kArchWord fill {{target}} and {{arch}} in each endpoint and choose the
// manifest's package keys.
constexpr char kArchWord[] = "x86_64";

// A time bound as a person reads it: "1 hour", "90 s", "1500 ms".
std::string limit_text(std::chrono::milliseconds bound) {
  using namespace std::chrono;
  // Zero is kept out of the hour case, so it reads "0 s" rather than "0 hours". 3600000 ms gives
  // "1 hour", 7200000 gives "2 hours", 90000 gives "90 s" and 1500 gives "1500 ms".
  if (bound.count() > 0 && bound % hours(1) == milliseconds::zero()) {
    const auto n = duration_cast<hours>(bound).count();
    return fmt::format("{} hour{}", n, n == 1 ? "" : "s");
  }
  if (bound % seconds(1) == milliseconds::zero()) return fmt::format("{} s", duration_cast<seconds>(bound).count());
  return fmt::format("{} ms", bound.count());
}

// The two requests differ only in their time bounds.
StreamGetOptions request_options(const UpdateFacilitySettings& settings, std::chrono::milliseconds idle,
                                 std::chrono::milliseconds total) {
  // Only the connect timeout and the certificate file come from the settings. The idle and total
  // bounds are the caller's, and the user agent is always the facility's own.
  StreamGetOptions options;
  options.connect_timeout = settings.connect_timeout;
  options.idle_timeout = idle;
  options.total_timeout = total;
  options.user_agent = kFacilityUserAgent;
  options.ca_file = settings.ca_file;
  return options;
}

bool is_https(std::string_view url) {
  return url.size() > 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
}

class Facility;

class FacilityUpdater final : public Updater {
 public:
  FacilityUpdater(std::shared_ptr<const UpdateFacilitySettings> settings, std::vector<std::string> endpoints)
      : settings_(std::move(settings)), endpoints_(std::move(endpoints)) {}

  Result<std::optional<UpdateRecord>, std::string> check() override {
    const std::vector<HttpHeader> headers = {{"Accept", "application/json"}};
    const StreamGetOptions options = request_options(*settings_, settings_->check_timeout, settings_->check_timeout);
    // Without an installer kind, the {{bundle_type}} variable becomes "unknown".
    const std::string kind = settings_->installer_kind.value_or("unknown");

    std::optional<std::string> remembered;
    std::optional<UpdateManifest> manifest;
    // Endpoints are tried in order. A transport failure or a status outside 2xx moves on to the
    // next one, while a 204, an oversized body or an unreadable manifest ends the check at once.
    for (const std::string& endpoint : endpoints_) {
      const std::string url =
          substitute_endpoint_variables(endpoint, settings_->current_version, kTargetWord, kArchWord, kind);
      log::debug(kTarget, "checking for updates {}", update_text_for_log(url));
      std::string body;
      bool too_large = false;
      auto got = stream_get(
          url, headers, options, [](const StreamHead&) { return true; },
          [&](std::string_view chunk) {
            // body never grows past kMaxManifestBytes, so the subtraction cannot wrap. A chunk
            // that would pass the limit stops the read and is not appended.
            if (chunk.size() > kMaxManifestBytes - body.size()) {
              too_large = true;
              return false;
            }
            body.append(chunk);
            return true;
          });
      if (!got) {
        log::error(kTarget, "failed to check for updates: {}", update_text_for_log(got.error().description));
        // Only the last transport failure is kept. It becomes the check's error when no endpoint
        // yields a manifest, while endpoints passed over for their status leave no message.
        remembered = got.error().description;
        continue;
      }
      const unsigned status = got->head.status;
      // A 204 is taken as no update: success with no record, and no further endpoint is tried.
      if (status == 204) return std::optional<UpdateRecord>{};
      if (status < 200 || status >= 300) {
        log::error(kTarget, "update endpoint did not respond with a successful status code");
        continue;
      }
      if (too_large) {
        return fail(fmt::format("the update response is larger than {} bytes", kMaxManifestBytes));
      }
      auto parsed = parse_update_manifest(body);
      if (!parsed) {
        log::error(kTarget, "failed to deserialize update response: {}", update_text_for_log(parsed.error()));
        return fail(std::move(parsed).error());
      }
      manifest = std::move(parsed).value();
      break;
    }
    if (!manifest) {
      if (remembered) return fail(std::move(*remembered));
      return fail(std::string("Could not fetch a valid release JSON from the remote"));
    }

    // The running version must parse as a semantic version before offers_update compares it with
    // the manifest's; an unparsable one is an error, not "no update".
    const std::optional<SemVer> running = SemVer::parse(settings_->current_version);
    if (!running) return fail(fmt::format("the running version {} is not a semantic version", settings_->current_version));
    if (!offers_update(*manifest, *running)) return std::optional<UpdateRecord>{};

    const std::optional<std::string_view> installer_kind =
        settings_->installer_kind ? std::optional<std::string_view>(*settings_->installer_kind) : std::nullopt;
    // The package keys follow the platform words and, when one is set, the installer kind;
    // select_update_package's error becomes the check's error.
    const std::vector<std::string> keys = update_target_keys(kTargetWord, kArchWord, installer_kind);
    auto package = select_update_package(*manifest, keys);
    if (!package) return fail(std::move(package).error());

    UpdateRecord record;
    record.version = manifest->version.to_string();
    record.current_version = settings_->current_version;
    record.target = kTargetWord;
    record.download_url = package->url;
    record.signature = package->signature;
    record.raw_json = manifest->raw;
    return std::optional<UpdateRecord>(std::move(record));
  }

  Result<void, std::string> download_and_install(const UpdateRecord& update, const DownloadChunkCallback& on_chunk,
                                                 const DownloadDoneCallback& on_done) override {
    // The address comes from the manifest, so it is held to https here, as the endpoints are in
    // set_endpoints.
    if (!is_https(update.download_url)) {
      return fail(fmt::format("the download URL must use https: {}", update_text_for_log(update.download_url)));
    }
    // A signature that cannot be read, or that names another key, can never pass: say so before
    // fetching a package that could not be installed.
    auto signature = prepare_signature_check(update.signature, settings_->pubkey);
    if (!signature) return fail(std::move(signature).error());

    const std::vector<HttpHeader> headers = {{"Accept", "application/octet-stream"}};
    const StreamGetOptions options =
        request_options(*settings_, settings_->download_idle_timeout, settings_->download_total_timeout);
    const std::uint64_t cap = settings_->max_package_bytes;

    PackageBuffer package(cap);
    std::optional<std::uint64_t> total;
    std::optional<std::string> refused;  // why reading stopped early
    const auto started = std::chrono::steady_clock::now();
    auto got = stream_get(
        update.download_url, headers, options,
        [&](const StreamHead& head) {
          // The head callback runs before any body byte. A failing status, or a declared length
          // past the cap, stops the transfer with its reason kept in `refused`; otherwise the
          // buffer reserves the declared body length, never past the cap.
          if (head.status < 200 || head.status >= 300) {
            refused = fmt::format("Download request failed with status: {}", status_with_reason(head.status));
            return false;
          }
          const std::string length = head.header("Content-Length").value_or("");
          // total stays empty when no Content-Length is sent, and on_chunk then receives no total.
          if (!length.empty()) total = parse_content_length(length);
          if (total && *total > cap) {
            refused = fmt::format("the update package of {} bytes is larger than the limit of {} bytes", *total, cap);
            return false;
          }
          package.expect(declared_body_length(head.status, head.header("Transfer-Encoding").value_or(""), length));
          return true;
        },
        [&](std::string_view chunk) {
          // Each chunk is checked against the space left before it is counted or kept, so the
          // buffer never exceeds the cap and on_chunk reports only bytes that were stored.
          if (!package.fits(chunk.size())) {
            refused = fmt::format("the update package is larger than the limit of {} bytes", cap);
            return false;
          }
          if (on_chunk) on_chunk(chunk.size(), total);
          package.append(chunk);
          return true;
        });
    if (!got) {
      // A timeout counts as the total bound only when that much time has passed since the request
      // began; an idle or connect timeout keeps the transport's own description. With a one-hour
      // bound the message reads "did not finish within 1 hour", with the byte count so far.
      const bool over_time = got.error().is_timeout && std::chrono::steady_clock::now() - started >= options.total_timeout;
      if (over_time) {
        return fail(fmt::format("the update download did not finish within {} ({} bytes received)",
                                limit_text(*options.total_timeout), package.size()));
      }
      return fail(got.error().description);
    }
    // When the transfer returned without a transport error but a callback stopped it, the
    // callback's reason is the error.
    if (refused) return fail(std::move(*refused));
    if (got->head.status < 200 || got->head.status >= 300) {
      return fail(fmt::format("Download request failed with status: {}", status_with_reason(got->head.status)));
    }
    // on_done runs once all the bytes have arrived and before the signature is checked, so it does
    // not mean the package was accepted.
    if (on_done) on_done();

    const std::string& bytes = package.bytes();
    const auto view = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // install_update_package is reached only when verify_package accepts the bytes exactly as they
    // were received.
    if (auto verified = verify_package(view, *signature); !verified) return fail(std::move(verified).error());
    return install_update_package(bytes, *settings_);
  }

 private:
  std::shared_ptr<const UpdateFacilitySettings> settings_;
  std::vector<std::string> endpoints_;
};

class FacilityBuilder final : public UpdaterBuilder {
 public:
  explicit FacilityBuilder(std::shared_ptr<const UpdateFacilitySettings> settings) : settings_(std::move(settings)) {}

  Result<void, std::string> set_endpoints(std::vector<std::string> endpoints) override {
    for (const std::string& endpoint : endpoints) {
      // All the endpoints are checked before any is kept, so one non-https address leaves the
      // earlier list unchanged.
      if (!is_https(endpoint)) {
        return fail(std::string("The configured updater endpoint must use a secure protocol like `https`."));
      }
    }
    endpoints_ = std::move(endpoints);
    return {};
  }

  Result<std::unique_ptr<Updater>, std::string> build() override {
    // build copies the endpoint list and shares the settings, so the same builder can build again.
    if (endpoints_.empty()) return fail(std::string("Updater does not have any endpoints set."));
    return std::unique_ptr<Updater>(std::make_unique<FacilityUpdater>(settings_, endpoints_));
  }

 private:
  std::shared_ptr<const UpdateFacilitySettings> settings_;
  std::vector<std::string> endpoints_;
};

class Facility final : public UpdaterPlugin {
 public:
  explicit Facility(UpdateFacilitySettings settings)
      : settings_(std::make_shared<const UpdateFacilitySettings>(std::move(settings))) {}

  std::unique_ptr<UpdaterBuilder> builder() override { return std::make_unique<FacilityBuilder>(settings_); }

  void restart() override {
    // The installer started by a successful installation restarts the program itself; a restart
    // asked for here ends the process after the clean-up, as the installer expects.
    if (settings_->cleanup) settings_->cleanup();
    log::flush();
    // When the settings supply exit_process, it is called instead of exit_now, and restart returns
    // after it.
    if (settings_->exit_process) {
      settings_->exit_process(0);
      return;
    }
    exit_now(0);
  }

 private:
  std::shared_ptr<const UpdateFacilitySettings> settings_;
};

}  // namespace

std::shared_ptr<UpdaterPlugin> make_update_facility(UpdateFacilitySettings settings) {
  return std::make_shared<Facility>(std::move(settings));
}

Result<UpdateFacilitySettings, std::string> update_settings_from_config(const nlohmann::ordered_json& updater) {
  UpdateFacilitySettings settings;
  // Only `pubkey` is required, and the other settings keep their defaults. A `windows` entry that
  // is not an object is ignored, but an `installMode` inside it must be a string naming one of the
  // three modes.
  if (!updater.is_object()) return fail(std::string("the updater settings are missing"));
  const auto pubkey = updater.find("pubkey");
  if (pubkey == updater.end() || !pubkey->is_string()) return fail(std::string("the updater settings have no `pubkey`"));
  settings.pubkey = pubkey->get<std::string>();
  if (const auto windows = updater.find("windows"); windows != updater.end() && windows->is_object()) {
    if (const auto mode = windows->find("installMode"); mode != windows->end()) {
      const std::optional<InstallMode> parsed =
          mode->is_string() ? install_mode_from_setting(mode->get<std::string>()) : std::nullopt;
      if (!parsed) return fail(std::string("the updater's `installMode` is not one of basicUi, quiet, passive"));
      settings.install_mode = *parsed;
    }
  }
  return settings;
}

// Room for a real signature (a few hundred characters of base64) or a signed download address of
// a content network (often past a thousand) whole, with the transport's reason after it.
std::string update_text_for_log(std::string_view text) { return cut_for_log(text, 2048); }

std::string status_with_reason(unsigned status) {
  std::string_view reason;
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 413: reason = "Payload Too Large"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  // A code outside the table is written as the number alone: 404 gives "404 Not Found", and 418
  // gives "418".
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace korvel
