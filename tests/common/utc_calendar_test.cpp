/*
 * Tests the conversions between RFC 3339 text, UtcMicros (a microsecond count from the Unix epoch)
 * and calendar fields. parse_rfc3339 yields one exact instant, or nullopt for any text outside the
 * strict form. split_utc floors an instant to whole microseconds and breaks it into year through
 * microsecond. A final test ties the two together: the fields split from a parsed instant are the
 * UTC fields of the text.
 */
#include "common/utc_calendar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace korvel {

// Found by argument-dependent lookup, so it sits beside UtcFields' namespace.
void PrintTo(const UtcFields& f, std::ostream* os) {
  *os << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":" << f.minute << ":" << f.second << "."
      << f.microsecond;
}

namespace {

using namespace std::chrono;

// Builds expected instants with std::chrono alone, independent of the code under test. The
// defaults let a case give only the fields it needs; for example, utc(2024, 3, 1, 3, 0) is
// 03:00:00.000000 on that day.
UtcMicros utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0, std::int64_t us = 0) {
  return UtcMicros(sys_days(year{y} / month{m} / day{d}).time_since_epoch() + hours(h) + minutes(mi) + seconds(s) +
                   microseconds(us));
}

struct ParseCase {
  std::string text;
  std::optional<UtcMicros> expected;
};

class Rfc3339Parse : public ::testing::TestWithParam<ParseCase> {};

// Each case expects one exact instant or nullopt. c.text is streamed after the check so a failure
// names its input.
TEST_P(Rfc3339Parse, ReadsValidTimesAndRejectsTheRest) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
}

// Offsets are subtracted to reach UTC: 09:30:00.25+01:00 is 08:30:00.250000Z, and 00:30-02:30 is
// 03:00Z. The T and Z letters may be lower case, and -00:00 counts as zero. The extremes, year
// 0000 at +23:59 and 9999 at -23:59, land outside those years, so instants there must be
// representable. Rejected forms include impossible dates, hour 24, offsets without a colon, a
// missing offset or seconds, an empty fraction, short years, a leading sign and trailing text.
INSTANTIATE_TEST_SUITE_P(
    Rfc3339, Rfc3339Parse,
    ::testing::Values(
        ParseCase{"1970-01-01T00:00:00Z", utc(1970, 1, 1)},
        ParseCase{"1970-01-01t00:00:00z", utc(1970, 1, 1)},
        ParseCase{"2024-03-01T09:30:00.25+01:00", utc(2024, 3, 1, 8, 30, 0, 250'000)},
        ParseCase{"2024-03-01T00:30:00-02:30", utc(2024, 3, 1, 3, 0)},
        ParseCase{"2024-03-01T00:30:00-00:00", utc(2024, 3, 1, 0, 30)},
        ParseCase{"2024-01-01T00:00:00.5Z", utc(2024, 1, 1, 0, 0, 0, 500'000)},
        // Digits past microseconds are read and dropped.
        ParseCase{"2024-01-01T00:00:00.123456789123Z", utc(2024, 1, 1, 0, 0, 0, 123'456)},
        ParseCase{"2024-02-29T12:00:00Z", utc(2024, 2, 29, 12)},
        ParseCase{"2000-02-29T12:00:00Z", utc(2000, 2, 29, 12)},
        // A leap second counts as the first instant of the next minute.
        ParseCase{"2016-12-31T23:59:60Z", utc(2017, 1, 1)},
        ParseCase{"2016-12-31T23:59:60.5+00:00", utc(2017, 1, 1, 0, 0, 0, 500'000)},
        ParseCase{"9999-12-31T23:59:59.999999-23:59", utc(9999, 12, 31, 23, 59, 59, 999'999) + hours(23) + minutes(59)},
        ParseCase{"0000-01-01T00:00:00+23:59", utc(0, 1, 1) - hours(23) - minutes(59)},
        ParseCase{"2023-02-29T12:00:00Z", std::nullopt}, ParseCase{"1900-02-29T12:00:00Z", std::nullopt},
        ParseCase{"2024-04-31T00:00:00Z", std::nullopt}, ParseCase{"2024-13-01T00:00:00Z", std::nullopt},
        ParseCase{"2024-00-10T00:00:00Z", std::nullopt}, ParseCase{"2024-01-00T00:00:00Z", std::nullopt},
        ParseCase{"2024-01-01T24:00:00Z", std::nullopt}, ParseCase{"2024-01-01T23:60:00Z", std::nullopt},
        ParseCase{"2024-01-01T23:59:61Z", std::nullopt}, ParseCase{"2024-01-01T00:00:00+24:00", std::nullopt},
        ParseCase{"2024-01-01T00:00:00+01:60", std::nullopt}, ParseCase{"2024-01-01T00:00:00+0100", std::nullopt},
        ParseCase{"2024-01-01T00:00:00.Z", std::nullopt}, ParseCase{"2024-01-01", std::nullopt},
        ParseCase{"2024-01-01T10:00:00", std::nullopt}, ParseCase{"2024-01-01 10:00:00Z", std::nullopt},
        ParseCase{"2024-01-01T10:00Z", std::nullopt}, ParseCase{"24-01-01T10:00:00Z", std::nullopt},
        ParseCase{"2024-1-01T10:00:00Z", std::nullopt}, ParseCase{"2024-01-01T10:00:00Z ", std::nullopt},
        ParseCase{"2024-01-01T10:00:00ZZ", std::nullopt}, ParseCase{"+2024-01-01T10:00:00Z", std::nullopt},
        ParseCase{"2024-01-01T1a:00:00Z", std::nullopt}, ParseCase{"", std::nullopt}));

// An instant and the calendar fields split_utc must give for it.
struct SplitCase {
  UtcMicros at;
  UtcFields expected;
};

class UtcSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(UtcSplit, GivesTheCalendarFieldsOfTheInstant) { EXPECT_EQ(split_utc(GetParam().at), GetParam().expected); }

// The edge cases are the epoch itself and one microsecond before it, which floors into 1969 rather
// than rounding toward zero. They also cover a leap day in 2000, 1 March 2100 (not a leap year),
// and the first and last instants of years 0 and 9999.
INSTANTIATE_TEST_SUITE_P(
    Table, UtcSplit,
    ::testing::Values(SplitCase{UtcMicros{}, {1970, 1, 1, 0, 0, 0, 0}},
                      SplitCase{UtcMicros{microseconds(-1)}, {1969, 12, 31, 23, 59, 59, 999'999}},
                      SplitCase{utc(2000, 2, 29, 23, 59, 59, 500'000), {2000, 2, 29, 23, 59, 59, 500'000}},
                      SplitCase{utc(2024, 12, 31, 12, 34, 56, 7), {2024, 12, 31, 12, 34, 56, 7}},
                      SplitCase{utc(2100, 3, 1), {2100, 3, 1, 0, 0, 0, 0}},
                      SplitCase{utc(0, 1, 1), {0, 1, 1, 0, 0, 0, 0}},
                      SplitCase{utc(9999, 12, 31, 23, 59, 59, 999'999), {9999, 12, 31, 23, 59, 59, 999'999}}));

// Nanosecond instants are floored, not truncated: -1 ns gives 23:59:59.999999 of the day before,
// and 999 extra ns stay within the same microsecond.
TEST(UtcSplit, FloorsFinerInstantsToTheMicrosecond) {
  const sys_time<nanoseconds> before_epoch{nanoseconds(-1)};
  EXPECT_EQ(split_utc(before_epoch), (UtcFields{1969, 12, 31, 23, 59, 59, 999'999}));
  const sys_time<nanoseconds> at{utc(2024, 5, 1, 7, 5, 59, 999'999).time_since_epoch() + nanoseconds(999)};
  EXPECT_EQ(split_utc(at), (UtcFields{2024, 5, 1, 7, 5, 59, 999'999}));
}

// 09:30:00.25+01:00 comes back as 08:30:00.250000 in UTC fields, so the offset is applied once, in
// the parser.
TEST(UtcSplit, ReadsBackWhatTheParserRead) {
  const auto at = parse_rfc3339("2024-03-01T09:30:00.25+01:00");
  ASSERT_TRUE(at);
  EXPECT_EQ(split_utc(*at), (UtcFields{2024, 3, 1, 8, 30, 0, 250'000}));
}

}  // namespace
}  // namespace korvel
