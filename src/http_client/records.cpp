/*
 * Turns the request records into compact JSON bodies, reads the answer records out of JSON bodies,
 * and gives venue statuses a log form. Writing goes through write_object, which escapes every
 * present key and value with append_json_string. Reading builds one JsonReader over the body, runs
 * the record's reader, which drives read_object with its table of known fields, and then finishes
 * the reader. Read faults surface as JsonReadError, and only read_body catches them, turning them
 * into the failed Result, so a half-filled record is never returned.
 */
#include "http_client/records.hpp"

#include "common/text.hpp"
#include "http_client/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace korvel {
namespace {

using json::JsonReader;
using json::JsonReadError;

// ---- Writing --------------------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view value) {
  out += '"';
  for (const char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;  // everything else as held, non-ASCII bytes and '/' included
        }
    }
  }
  out += '"';
}

// Writes the present fields as one compact object, in the order given.
std::string write_object(std::initializer_list<std::pair<std::string_view, const std::string*>> fields) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    // A null pointer marks an absent field, and it is left out with no key at all.
    if (!value) continue;
    // Anything beyond the opening brace means a field was already written. If the first field is
    // skipped, the second still gets no leading comma, for example {"deviceToken":"x"}.
    if (out.size() > 1) out += ',';
    append_json_string(out, key);
    out += ':';
    append_json_string(out, *value);
  }
  out += '}';
  return out;
}

// The pointer points into the optional itself, so it stays valid only while the record lives,
// which covers the single write_object call it feeds.
const std::string* present(const std::optional<std::string>& value) {
  return value ? &*value : nullptr;
}

// ---- Reading --------------------------------------------------------------------------------

struct Field {
  std::string_view name;
  bool required;
};

// Reads one object of a record: unknown keys are skipped with their values, a known key seen
// twice or a required key never seen fails. `read_field(i)` reads the value of fields[i].
template <std::size_t N, typename ReadField>
void read_object(JsonReader& reader, std::string_view record, const std::array<Field, N>& fields,
                 ReadField read_field) {
  reader.begin_object(record);
  // There is one flag per entry of the field table, and every flag starts false.
  std::array<bool, N> seen{};
  bool first = true;
  while (const std::optional<std::string> key = reader.next_key(first)) {
    const auto it = std::find_if(fields.begin(), fields.end(),
                                 [&](const Field& field) { return field.name == *key; });
    // An unknown key's value is skipped whole, so the reader stands before the next key or the
    // closing brace.
    if (it == fields.end()) {
      reader.expect_colon();
      reader.skip_value();
      continue;
    }
    const auto index = static_cast<std::size_t>(it - fields.begin());
    // The check runs before the value is read, so the error points at the repeated key.
    if (seen[index]) reader.fail_after_whitespace(fmt::format("duplicate field `{}`", *key));
    seen[index] = true;
    reader.expect_colon();
    read_field(index);
  }
  // This check runs once the object has closed. Optional fields that never appeared keep the
  // record's defaults.
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) {
      reader.fail_here(fmt::format("missing field `{}`", fields[i].name));
    }
  }
}

VenueStatus read_venue_status(JsonReader& reader) {
  static constexpr std::array<Field, 3> kFields{
      {{"venueId", true}, {"venueName", true}, {"isOnSite", true}}};
  VenueStatus venue;
  // The indices follow kFields order: 0 is venueId, 1 is venueName, and the default case is
  // isOnSite at index 2.
  read_object(reader, "struct VenueStatus", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: venue.venueId = reader.read_i32(); break;
      case 1: venue.venueName = reader.read_string(); break;
      default: venue.isOnSite = reader.read_bool(); break;
    }
  });
  return venue;
}

PingResponse read_ping_response(JsonReader& reader) {
  static constexpr std::array<Field, 2> kFields{
      {{"mobileBackgroundTaskExecutionTime", false}, {"venueStatuses", false}}};
  PingResponse response;
  read_object(reader, "struct PingResponse", kFields, [&](std::size_t field) {
    if (field == 0) {
      // An explicit null leaves the time unset, exactly as a missing key does; any other value
      // must be a string.
      if (!reader.read_null_if_present()) response.mobileBackgroundTaskExecutionTime = reader.read_string();
      return;
    }
    // The key is optional, but when present its value must be an array, not null. An absent key
    // leaves the vector empty, and each element is read as a full VenueStatus object.
    reader.begin_array("a sequence");
    bool first = true;
    while (reader.next_element(first)) response.venueStatuses.push_back(read_venue_status(reader));
  });
  return response;
}

SettingsResponse read_settings_response(JsonReader& reader) {
  static constexpr std::array<Field, 1> kFields{{{"isDeviceReportingEnabled", true}}};
  SettingsResponse response;
  // There is only one field, so the index passed in is always 0 and is ignored.
  read_object(reader, "struct SettingsResponse", kFields,
              [&](std::size_t) { response.isDeviceReportingEnabled = reader.read_bool(); });
  return response;
}

TokenIssuanceResponse read_token_issuance_response(JsonReader& reader) {
  static constexpr std::array<Field, 1> kFields{{{"deviceToken", true}}};
  TokenIssuanceResponse response;
  read_object(reader, "struct TokenIssuanceResponse", kFields,
              [&](std::size_t) { response.deviceToken = reader.read_string(); });
  return response;
}

ErrorCodeResponse read_error_code_response(JsonReader& reader) {
  static constexpr std::array<Field, 1> kFields{{{"error", true}}};
  ErrorCodeResponse response;
  read_object(reader, "struct ErrorCodeResponse", kFields,
              [&](std::size_t) { response.error = reader.read_string(); });
  return response;
}

// The whole body must be the record's object, with nothing but whitespace after it.
template <typename Record>
Result<Record, std::string> read_body(std::string_view body, Record (*read)(JsonReader&)) {
  try {
    JsonReader reader(body);
    Record record = read(reader);
    // The record is returned only after finish succeeds, so a body such as {"error":"x"} followed
    // by more text fails as a whole.
    reader.finish();
    return record;
  } catch (JsonReadError& error) {
    // Only the exception's message travels on; it already carries the line and column.
    return fail(std::move(error.message));
  }
}

}  // namespace

PingRequest PingRequest::from_token(std::string token, TokenKind kind) {
  PingRequest request;
  (kind == TokenKind::Device ? request.deviceToken : request.dataProtectedUserId) = std::move(token);
  return request;
}

std::string write_record(const PingRequest& request) {
  // The order of this list is the key order in the body.
  return write_object({{"dataProtectedUserId", present(request.dataProtectedUserId)},
                       {"deviceToken", present(request.deviceToken)}});
}

std::string write_record(const SettingsRequest& request) {
  return write_object({{"deviceToken", &request.deviceToken}});
}

std::string write_record(const LegacyTokenExchangeRequest& request) {
  return write_object(
      {{"dataProtectedUserId", &request.dataProtectedUserId}, {"deviceId", &request.deviceId}});
}

std::string write_record(const EnrollRequest& request) {
  return write_object({{"enrollmentKey", &request.enrollmentKey},
                       {"userEmail", &request.userEmail},
                       {"deviceId", &request.deviceId}});
}

template <>
Result<PingResponse, std::string> read_record<PingResponse>(std::string_view body) {
  return read_body(body, read_ping_response);
}

template <>
Result<SettingsResponse, std::string> read_record<SettingsResponse>(std::string_view body) {
  return read_body(body, read_settings_response);
}

template <>
Result<TokenIssuanceResponse, std::string> read_record<TokenIssuanceResponse>(std::string_view body) {
  return read_body(body, read_token_issuance_response);
}

template <>
Result<ErrorCodeResponse, std::string> read_record<ErrorCodeResponse>(std::string_view body) {
  return read_body(body, read_error_code_response);
}

std::string format_venue_status(const VenueStatus& status) {
  return fmt::format("VenueStatus {{ venueId: {}, venueName: {}, isOnSite: {} }}", status.venueId,
                     cut_for_log(status.venueName, kLogValueBytes, json::debug_quoted), status.isOnSite);
}

std::string format_venue_statuses(const std::vector<VenueStatus>& statuses) {
  std::string out = "[";
  for (const VenueStatus& status : statuses) {
    // Entries are joined by ", ", and an empty vector gives "[]".
    if (out.size() > 1) out += ", ";
    out += format_venue_status(status);
  }
  out += ']';
  return out;
}

}  // namespace korvel
