/*
 * Turns the body of an update answer into an UpdateManifest and then chooses the package for the
 * running target. parse_update_manifest screens the raw text for deep nesting and NUL bytes before
 * the JSON parser sees it, then reads the version (with "name" as its fallback), the optional
 * notes and publication date, and either a "platforms" object or a top-level url and signature
 * pair. update_target_keys builds the keys in order of preference, and select_update_package tries
 * them against "platforms", or else falls back to the top-level pair. offers_update and
 * parse_content_length are small checks used beside these.
 */
#include "updater/update_manifest.hpp"

#include "common/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>

namespace korvel {
namespace {

using Json = nlohmann::ordered_json;

// Far deeper than any manifest, far shallower than what would exhaust a stack when the value is
// copied or written out again (those walk the tree recursively).
constexpr int kMaxNesting = 64;

// Only counts brackets outside strings: the parser judges everything else afterwards.
bool nests_too_deep(std::string_view body) {
  // Stray closing brackets can push the depth below zero; that is left for the parser to reject.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote cannot end the string: in "a\"["
      // the bracket still counts as string text.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Stops at the 65th open bracket without reading the rest of the body.
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parse_error_text(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return cut_for_log(text);
}

const char* type_word(const Json& value) { return value.type_name(); }

// A value from the service shown in an error text: its own text for a string, else compact JSON.
std::string shown(const Json& value) {
  // A string is shown without its quotes; any other value is dumped compactly, with invalid UTF-8
  // replaced rather than thrown on.
  if (value.is_string()) return cut_for_log(value.get_ref<const std::string&>());
  return cut_for_log(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string invalid_type(std::string_view field, const Json& value, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", field, type_word(value), expected);
}

// scheme ":" rest (RFC 3986), with no blank or control character anywhere; the web schemes must
// also name a host ("https://host...").
bool is_absolute_address(std::string_view url) {
  if (url.empty()) return false;
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // Only spaces, C0 controls and DEL are refused, so bytes above 0x7F (UTF-8 text) pass.
    if (u <= 0x20 || u == 0x7F) return false;
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // scheme is at least one character here, because a colon at offset 0 was already refused.
  if (!alpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  const std::string_view rest = url.substr(colon + 1);
  if (rest.empty()) return false;
  std::string lower(scheme);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "http" || lower == "https") {
    if (!rest.starts_with("//")) return false;
    const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    const std::size_t at = authority.rfind('@');
    const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host_port.empty() || host_port[0] == ':') return false;
  }
  return true;
}

Result<UpdatePackage, std::string> read_platform(const std::string& key, const Json& entry) {
  // The shortened key is used only in error texts; the full key is what goes into the platforms
  // list.
  const std::string name = cut_for_log(key);
  if (!entry.is_object()) {
    return fail(fmt::format("invalid type for `platforms` entry `{}`: {}, expected an object", name,
                            type_word(entry)));
  }
  auto text_field = [&](const char* field) -> Result<std::string, std::string> {
    auto it = entry.find(field);
    if (it == entry.end()) return fail(fmt::format("the `platforms` entry `{}` has no `{}` field", name, field));
    if (!it->is_string()) {
      return fail(fmt::format("invalid type for `{}` of the `platforms` entry `{}`: {}, expected a string", field,
                              name, type_word(*it)));
    }
    return it->get<std::string>();
  };
  auto url = text_field("url");
  if (!url) return fail(std::move(url).error());
  auto signature = text_field("signature");
  if (!signature) return fail(std::move(signature).error());
  // Both fields are read before the address is judged, so a missing signature is reported ahead of
  // a bad url.
  UpdatePackage package{std::move(*url), std::move(*signature)};
  if (!is_absolute_address(package.url)) {
    return fail(fmt::format("invalid value for `url` of the `platforms` entry `{}`: {} is not an absolute address",
                            name, cut_for_log(package.url)));
  }
  return package;
}

}  // namespace

Result<UpdateManifest, std::string> parse_update_manifest(std::string_view body) {
  if (nests_too_deep(body)) {
    return fail(fmt::format("the update response nests deeper than {} levels", kMaxNesting));
  }
  // The parser would take a NUL byte for the end of the input and ignore what follows; JSON text
  // never holds one.
  if (const std::size_t nul = body.find('\0'); nul != std::string_view::npos) {
    return fail(fmt::format("invalid byte NUL at offset {} of the update response", nul));
  }
  Json json;
  try {
    json = Json::parse(body);
  } catch (const std::exception& e) {
    return fail(parse_error_text(e));
  }
  if (!json.is_object()) return fail(fmt::format("invalid type: {}, expected an update manifest object", type_word(json)));

  // "name" stands in for "version" only when "version" is absent.
  auto version_it = json.find("version");
  // version_field follows whichever key was used, so errors name the field the service actually
  // sent.
  std::string_view version_field = "version";
  if (version_it == json.end()) {
    version_it = json.find("name");
    version_field = "name";
  }
  if (version_it == json.end()) return fail(std::string("missing field `version`"));
  if (!version_it->is_string()) return fail(invalid_type(version_field, *version_it, "a string"));
  std::string_view version_text = version_it->get_ref<const std::string&>();
  while (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto version = SemVer::parse(version_text);
  if (!version) return fail(fmt::format("invalid value for `{}`: {}", version_field, shown(*version_it)));

  UpdateManifest manifest;
  manifest.version = std::move(*version);

  // A null value counts as absent, here and for every optional field below.
  if (auto it = json.find("notes"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return fail(invalid_type("notes", *it, "a string or null"));
    manifest.notes = it->get<std::string>();
  }

  if (auto it = json.find("pub_date"); it != json.end() && !it->is_null()) {
    std::optional<UtcMicros> when;
    // A value that is not a string leaves when empty and gets the same error as an unparsable
    // date.
    if (it->is_string()) when = parse_rfc3339(it->get_ref<const std::string&>());
    if (!when) return fail(fmt::format("invalid value for `pub_date`: {}", shown(*it)));
    manifest.pub_date = *when;
  }

  if (auto it = json.find("platforms"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) return fail(invalid_type("platforms", *it, "an object"));
    // The list exists even for an empty object, and once "platforms" is present the top-level url
    // and signature are never read.
    auto& platforms = manifest.platforms.emplace();
    for (const auto& [key, entry] : it->items()) {
      auto package = read_platform(key, entry);
      if (!package) return fail(std::move(package).error());
      // Entries keep the manifest's order, which select_update_package relies on when two entries
      // share a name.
      platforms.emplace_back(key, std::move(*package));
    }
  } else {
    // Without "platforms" the top-level pair serves every target; whether it is there at all is
    // decided when a package is selected.
    if (auto url = json.find("url"); url != json.end() && !url->is_null()) {
      if (!url->is_string()) return fail(invalid_type("url", *url, "a string"));
      if (!is_absolute_address(url->get_ref<const std::string&>())) {
        return fail(fmt::format("invalid value for `url`: {} is not an absolute address", shown(*url)));
      }
      manifest.url = url->get<std::string>();
    }
    if (auto signature = json.find("signature"); signature != json.end() && !signature->is_null()) {
      if (!signature->is_string()) return fail(invalid_type("signature", *signature, "a string"));
      manifest.signature = signature->get<std::string>();
    }
  }

  // raw keeps the whole parsed tree, including fields this parser does not read.
  manifest.raw = std::move(json);
  return manifest;
}

// Strictly newer only: a manifest with the running version offers nothing.
bool offers_update(const UpdateManifest& manifest, const SemVer& running) { return manifest.version > running; }

std::vector<std::string> update_target_keys(std::string_view target, std::string_view arch,
                                            std::optional<std::string_view> installer_kind) {
  std::vector<std::string> keys;
  // Target "windows", arch "x86_64" and kind "nsis" give ["windows-x86_64-nsis",
  // "windows-x86_64"], with the more specific key first.
  if (installer_kind) keys.push_back(fmt::format("{}-{}-{}", target, arch, *installer_kind));
  keys.push_back(fmt::format("{}-{}", target, arch));
  return keys;
}

Result<UpdatePackage, std::string> select_update_package(const UpdateManifest& manifest,
                                                         std::span<const std::string> target_keys) {
  if (manifest.platforms) {
    // Keys form the outer loop, so the caller's preference wins over the manifest's order; within
    // one key, the first matching entry is taken.
    for (const std::string& key : target_keys) {
      for (const auto& [name, package] : *manifest.platforms) {
        if (name == key) return package;
      }
    }
    return fail(fmt::format("None of the fallback platforms `{}` were found in the response `platforms` object",
                            fmt::join(target_keys, ", ")));
  }
  // Reached only without "platforms"; the url is checked before the signature.
  if (!manifest.url) return fail(std::string("the `url` field was not set on the updater response"));
  if (!manifest.signature) return fail(std::string("the `signature` field was not set on the updater response"));
  return UpdatePackage{*manifest.url, *manifest.signature};
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  // One leading '+' is accepted; "+" alone becomes empty and yields nothing.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // total * 10 + digit fits exactly when total <= (UINT64_MAX - digit) / 10, so
    // "18446744073709551616" fails at its last digit.
    if (total > (UINT64_MAX - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

}  // namespace korvel
