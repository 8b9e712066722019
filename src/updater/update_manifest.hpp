#pragma once
// The release manifest the update endpoint answers with, and the rules that pick a package from it.

#include "common/result.hpp"
#include "common/utc_calendar.hpp"
#include "config/semver.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

struct UpdatePackage {
  std::string url;
  std::string signature;
};

struct UpdateManifest {
  SemVer version;  // leading "v"s dropped
  std::optional<std::string> notes;
  std::optional<UtcMicros> pub_date;
  // Present when the manifest has "platforms": every entry, in the manifest's order.
  std::optional<std::vector<std::pair<std::string, UpdatePackage>>> platforms;
  // The top-level "url" and "signature", used only without "platforms".
  std::optional<std::string> url;
  std::optional<std::string> signature;
  nlohmann::ordered_json raw;  // the manifest exactly as received
};

// Reads a manifest body. The error is the reason alone, e.g. "invalid value for `pub_date`: …".
Result<UpdateManifest, std::string> parse_update_manifest(std::string_view body);

// Whether the manifest offers a release newer than `running`, in semantic-version order (a
// pre-release ranks below its release, build metadata breaks the last tie).
bool offers_update(const UpdateManifest& manifest, const SemVer& running);

// The "platforms" keys tried, in order: target-arch-kind, then target-arch; only the second when
// the executable carries no installer kind.
std::vector<std::string> update_target_keys(std::string_view target, std::string_view arch,
                                            std::optional<std::string_view> installer_kind);

// The package for the first of `target_keys` present in "platforms", or the top-level pair.
Result<UpdatePackage, std::string> select_update_package(const UpdateManifest& manifest,
                                                         std::span<const std::string> target_keys);

// A "Content-Length" value: visible ASCII decimal digits with an optional leading "+", fitting
// 64 bits; anything else is unknown.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace korvel
