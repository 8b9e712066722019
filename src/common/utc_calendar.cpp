/*
 * Splits UTC instants into calendar fields with <chrono>'s calendar types, and reads RFC 3339 text
 * in one left-to-right scan. The two helpers read a fixed-width digit run or a single separator,
 * and advance the shared position only on success. parse_rfc3339 therefore chains them and fails
 * at the first mismatch.
 */
#include "common/utc_calendar.hpp"

namespace korvel {
namespace {

// Exactly `n` ASCII digits at `pos`, advancing past them.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t n, int& out) {
  // pos never exceeds the size here, so the subtraction cannot wrap, and a text that is too short
  // fails before any character is read.
  if (text.size() - pos < n) return false;
  int value = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = text[pos + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  out = value;
  return true;
}

// The optional second character lets 'T' or 't' and 'Z' or 'z' both pass; a b of '\0' means that
// only a counts.
bool read_char(std::string_view text, std::size_t& pos, char a, char b = '\0') {
  if (pos >= text.size() || (text[pos] != a && (b == '\0' || text[pos] != b))) return false;
  ++pos;
  return true;
}

}  // namespace

UtcFields split_utc(UtcMicros t) {
  using namespace std::chrono;
  // floor rounds toward the past, so an instant before 1970 stays in its own day: one microsecond
  // before the epoch gives 1969-12-31 23:59:59.999999.
  const auto day_start = floor<days>(t);
  const year_month_day date{day_start};
  const hh_mm_ss time{t - day_start};
  return UtcFields{static_cast<int>(date.year()),
                   static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()),
                   static_cast<unsigned>(time.hours().count()),
                   static_cast<unsigned>(time.minutes().count()),
                   static_cast<unsigned>(time.seconds().count()),
                   static_cast<std::uint32_t>(time.subseconds().count())};
}

std::optional<UtcMicros> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !read_char(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !read_char(text, pos, '-') || !read_digits(text, pos, 2, day) || !read_char(text, pos, 'T', 't') ||
      !read_digits(text, pos, 2, hour) || !read_char(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !read_char(text, pos, ':') || !read_digits(text, pos, 2, second))
    return std::nullopt;

  // Any number of fraction digits; those past microseconds cannot change the kept value.
  std::int64_t micros = 0;
  if (read_char(text, pos, '.')) {
    const std::size_t start = pos;
    // The first fraction digit is worth 100000 µs, so ".25" gives 2·100000 + 5·10000 = 250000.
    // After six digits the scale reaches 0, and any further digits add nothing.
    std::int64_t scale = 100'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      micros += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  int offset_minutes = 0;
  if (!read_char(text, pos, 'Z', 'z')) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offset_hour = 0, offset_minute = 0;
    if (!read_digits(text, pos, 2, offset_hour) || !read_char(text, pos, ':') ||
        !read_digits(text, pos, 2, offset_minute))
      return std::nullopt;
    if (offset_hour > 23 || offset_minute > 59) return std::nullopt;
    offset_minutes = sign * (offset_hour * 60 + offset_minute);
  }
  if (pos != text.size()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  // 64-bit microseconds hold every instant of the years 0000 to 9999 with room to spare.
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The offset is subtracted to reach UTC. For example, 09:30:00+01:00 is 34200 − 3600 = 30600
  // seconds into the day, which is 08:30 UTC. A second of 60 simply adds a full minute.
  const std::int64_t seconds = days * 86'400 + hour * 3'600 + minute * 60 + second - offset_minutes * 60;
  return UtcMicros(std::chrono::microseconds(seconds * 1'000'000 + micros));
}

}  // namespace korvel
