// Feeds arbitrary bodies to the answer readers. Besides the sanitizers it checks that every
// message carries a position inside the body, and compares with nlohmann::json as a second
// parser: a body that parser accepts may fail here only for record reasons (types, fields,
// nesting), a body read here must be JSON there too, and a read PingResponse holds the values
// that parser sees.

#include "common/text.hpp"
#include "http_client/records.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool is_record_fault(const std::string& message) {
  for (const char* prefix : {"invalid type: ", "invalid value: ", "missing field `", "duplicate field `",
                             "recursion limit exceeded"}) {
    if (message.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

void check_position(std::string_view body, const std::string& message) {
  static const std::regex kSuffix(" at line ([0-9]+) column ([0-9]+)$");
  std::smatch match;
  check(std::regex_search(message, match, kSuffix), "message ends with the position");
  const auto line = std::stoull(match[1]);
  const auto column = std::stoull(match[2]);
  const auto lines = 1 + static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
  check(line >= 1 && line <= lines, "line inside the body");
  // Offset of the line's start; the column may not run past the body's end.
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) start = body.find('\n', start) + 1;
  check(start + column <= body.size(), "column inside the body");
}

// Skipped strings are only checked for form, so lone surrogates and stray bytes may pass there.
bool only_strict_json(std::string_view body) {
  if (korvel::utf8_sanitize(body) != body) return false;
  for (std::size_t i = body.find("\\u"); i != std::string_view::npos; i = body.find("\\u", i + 1)) {
    if (i + 2 < body.size() && (body[i + 2] == 'd' || body[i + 2] == 'D')) return false;
  }
  return true;
}

template <typename Record>
void read_and_compare(std::string_view body, bool comparable, const nlohmann::json* other) {
  const auto read = korvel::read_record<Record>(body);
  if (!read.ok()) {
    check_position(body, read.error());
    if (other) check(is_record_fault(read.error()), "a valid JSON body fails only for record reasons");
    return;
  }
  if (comparable && only_strict_json(body)) check(other != nullptr, "a read body is JSON");
  if constexpr (std::is_same_v<Record, korvel::PingResponse>) {
    const auto& venues = read->venueStatuses;
    const std::string log = korvel::format_venue_statuses(venues);
    check(korvel::utf8_sanitize(log) == log, "log form is UTF-8");
    check(log.find_first_of("\n\r") == std::string::npos, "log form stays on one line");
    if (!other) return;
    if (!other->contains("venueStatuses")) {
      check(venues.empty(), "no key, no venues");
      return;
    }
    const auto& list = other->at("venueStatuses");
    check(list.size() == venues.size(), "same venue count");
    for (std::size_t i = 0; i < venues.size(); ++i) {
      check(list[i].at("venueId").get<std::int64_t>() == venues[i].venueId, "same id");
      check(list[i].at("venueName").get<std::string>() == venues[i].venueName, "same name");
      check(list[i].at("isOnSite").get<bool>() == venues[i].isOnSite, "same flag");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  nlohmann::json parsed;
  bool other_ok = false;
  // nlohmann::json takes a NUL byte for the end of its input, so it cannot judge such bodies.
  bool comparable = body.find('\0') == std::string_view::npos;
  if (comparable) {
    try {
      parsed = nlohmann::json::parse(body);
      other_ok = true;
    } catch (const nlohmann::json::out_of_range&) {
      comparable = false;  // a number beyond double's range: JSON's grammar allows it, nlohmann does not
    } catch (const nlohmann::json::exception&) {
    }
  }
  const nlohmann::json* other = other_ok ? &parsed : nullptr;
  read_and_compare<korvel::PingResponse>(body, comparable, other);
  read_and_compare<korvel::SettingsResponse>(body, comparable, other);
  read_and_compare<korvel::TokenIssuanceResponse>(body, comparable, other);
  read_and_compare<korvel::ErrorCodeResponse>(body, comparable, other);
  return 0;
}
