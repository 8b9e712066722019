#pragma once
// The bodies of the service API: the request records written as JSON, the answer records read
// from JSON, and the log form of the venue statuses.
//
// Writing cannot fail. Reading takes the whole body and gives the record or a short message that
// names the fault and ends with " at line {} column {}" (the column counts the bytes of that line
// read when reading stopped). A failed read never hands out a partly filled record.

#include "common/result.hpp"
#include "http_client/client_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Endpoint paths, appended to the service base URL. Every request is a POST with a JSON body.
namespace api_path {
inline constexpr std::string_view ping = "/useractivitypings";
inline constexpr std::string_view settings = "/companion-app/settings";
inline constexpr std::string_view legacy_token_exchange = "/companion-app/legacyTokenExchange";
inline constexpr std::string_view enroll = "/companion-app/enroll";
}  // namespace api_path

// Error codes of an ErrorCodeResponse that mean something on their own (compared exactly).
inline constexpr std::string_view kErrorDeviceRevoked = "device_revoked";
inline constexpr std::string_view kErrorUserInactive = "user_inactive";

// ---- Requests -------------------------------------------------------------------------------

// Carries exactly one of the two keys: the device token, or the user token as
// "dataProtectedUserId".
struct PingRequest {
  std::optional<std::string> dataProtectedUserId;
  std::optional<std::string> deviceToken;

  static PingRequest from_token(std::string token, TokenKind kind);
  friend bool operator==(const PingRequest&, const PingRequest&) = default;
};

struct SettingsRequest {
  std::string deviceToken;
  friend bool operator==(const SettingsRequest&, const SettingsRequest&) = default;
};

struct LegacyTokenExchangeRequest {
  std::string dataProtectedUserId;
  std::string deviceId;
  friend bool operator==(const LegacyTokenExchangeRequest&, const LegacyTokenExchangeRequest&) = default;
};

struct EnrollRequest {
  std::string enrollmentKey;
  std::string userEmail;
  std::string deviceId;
  friend bool operator==(const EnrollRequest&, const EnrollRequest&) = default;
};

// The compact JSON body: keys in declaration order, absent fields left out, no whitespace.
std::string write_record(const PingRequest& request);
std::string write_record(const SettingsRequest& request);
std::string write_record(const LegacyTokenExchangeRequest& request);
std::string write_record(const EnrollRequest& request);

// ---- Answers --------------------------------------------------------------------------------

struct VenueStatus {
  std::int32_t venueId = 0;
  std::string venueName;
  bool isOnSite = false;
  friend bool operator==(const VenueStatus&, const VenueStatus&) = default;
};

struct PingResponse {
  // When the service wants the next ping, as sent (meant to be an RFC 3339 date-time).
  std::optional<std::string> mobileBackgroundTaskExecutionTime;
  std::vector<VenueStatus> venueStatuses;
  friend bool operator==(const PingResponse&, const PingResponse&) = default;
};

struct SettingsResponse {
  bool isDeviceReportingEnabled = false;
  friend bool operator==(const SettingsResponse&, const SettingsResponse&) = default;
};

struct TokenIssuanceResponse {
  std::string deviceToken;  // may be empty here; the client rejects an empty token
  friend bool operator==(const TokenIssuanceResponse&, const TokenIssuanceResponse&) = default;
};

struct ErrorCodeResponse {
  std::string error;
  friend bool operator==(const ErrorCodeResponse&, const ErrorCodeResponse&) = default;
};

// Reads one answer record from a whole body, e.g. read_record<PingResponse>(body). Defined for
// PingResponse, SettingsResponse, TokenIssuanceResponse and ErrorCodeResponse.
template <typename Record>
Result<Record, std::string> read_record(std::string_view body);

template <>
Result<PingResponse, std::string> read_record<PingResponse>(std::string_view body);
template <>
Result<SettingsResponse, std::string> read_record<SettingsResponse>(std::string_view body);
template <>
Result<TokenIssuanceResponse, std::string> read_record<TokenIssuanceResponse>(std::string_view body);
template <>
Result<ErrorCodeResponse, std::string> read_record<ErrorCodeResponse>(std::string_view body);

// ---- Log form -------------------------------------------------------------------------------

// VenueStatus { venueId: 7, venueName: "Main \"HQ\"", isOnSite: true }
std::string format_venue_status(const VenueStatus& status);
// [VenueStatus { ... }, VenueStatus { ... }], or [] for none.
std::string format_venue_statuses(const std::vector<VenueStatus>& statuses);

}  // namespace korvel
