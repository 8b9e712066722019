#pragma once
// UTC instants as calendar fields, and RFC 3339 date-times read into UTC instants: one home for
// the log's time stamps, the rotated log file names, the service's ping times and the update
// manifest's publication date.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel {

// Microseconds since the Unix epoch in 64 bits, the program's UTC instants (rt::UtcTime is this
// type): room for far more than the years 0000 to 9999.
using UtcMicros = std::chrono::sys_time<std::chrono::microseconds>;

// A UTC instant as the proleptic Gregorian calendar and a 24-hour clock show it.
struct UtcFields {
  int year = 1970;
  unsigned month = 1;   // 1 to 12
  unsigned day = 1;     // 1 to 31
  unsigned hour = 0;    // 0 to 23
  unsigned minute = 0;  // 0 to 59
  unsigned second = 0;  // 0 to 59
  std::uint32_t microsecond = 0;
  friend bool operator==(const UtcFields&, const UtcFields&) = default;
};

UtcFields split_utc(UtcMicros t);

// The same for an instant of another precision (the system clock's), floored to microseconds.
template <typename Duration>
UtcFields split_utc(std::chrono::sys_time<Duration> t) {
  return split_utc(std::chrono::floor<std::chrono::microseconds>(t));
}

// Reads an RFC 3339 date-time with offset ("2024-03-01T09:30:00.25+01:00", "t" and "z" in either
// case, any number of fraction digits, of which microseconds are kept) and gives the UTC instant.
// Every field is range-checked, the day against its month and leap years. A second of 60 (a leap
// second) is accepted in any minute and read as the first instant of the next minute, as POSIX
// time counts it: "23:59:60Z" is midnight of the following day. nullopt for anything else,
// including a date alone, a missing offset and a space in place of the "T".
std::optional<UtcMicros> parse_rfc3339(std::string_view text);

}  // namespace korvel
