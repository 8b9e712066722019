// Feeds arbitrary bodies to the update manifest reader and the Content-Length reader. Besides the
// sanitizers it checks that a read manifest is consistent with itself (its version text reads back
// to the same version, a package can be selected or refused, the raw value writes out), that an
// error text stays short whatever the body holds, and the Content-Length reader against a plain
// rereading of its input.

#include "updater/update_manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

void check_content_length(std::string_view value) {
  const auto total = korvel::parse_content_length(value);
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!total) return;
  check(!digits.empty(), "a length has digits");
  for (char c : digits) check(c >= '0' && c <= '9', "a length is digits only");
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  check(std::to_string(*total) == digits, "a length reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_content_length(body.substr(0, 40));

  const auto manifest = korvel::parse_update_manifest(body);
  if (!manifest.ok()) {
    // Outside values are cut, so the text stays a log line's worth whatever the body holds.
    check(!manifest.error().empty(), "an error says something");
    check(manifest.error().size() < 2048, "an error text is short");
    return 0;
  }
  const auto again = korvel::SemVer::parse(manifest->version.to_string());
  check(again.has_value() && *again == manifest->version, "the version reads back");
  check(manifest->raw.is_object(), "a manifest is an object");
  (void)manifest->raw.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  const std::vector<std::string> keys = korvel::update_target_keys("windows", "x86_64", "nsis");
  const auto package = korvel::select_update_package(*manifest, keys);
  if (manifest->platforms) {
    bool listed = false;
    for (const auto& [key, entry] : *manifest->platforms) listed = listed || key == keys[0] || key == keys[1];
    check(package.ok() == listed, "a package is found when a target key is listed");
  } else {
    check(package.ok() == (manifest->url && manifest->signature), "the top-level pair serves every target");
  }
  if (package.ok()) check(package->url.find(':') != std::string::npos, "a package address is absolute");
  return 0;
}
