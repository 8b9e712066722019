#include "ping_scheduler/ping_scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace korvel {
namespace {

using namespace std::chrono;

rt::UtcTime utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0, std::int64_t us = 0) {
  return rt::UtcTime(sys_days(year{y} / month{m} / day{d}).time_since_epoch() + hours(h) + minutes(mi) + seconds(s) +
                     microseconds(us));
}

struct ParseCase {
  std::string text;
  std::optional<rt::UtcTime> expected;
};

class Rfc3339Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Rfc3339Parse, ReadsValidTimesAndRejectsTheRest) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
}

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

struct NextCase {
  const char* name;
  std::optional<std::string> text;
  std::uint32_t failures;
  rt::UtcTime expected_at;
  std::optional<std::string_view> expected_reason;
};

const rt::UtcTime kNow = utc(2024, 5, 1, 10);

class RunPingNextPingTime : public ::testing::TestWithParam<NextCase> {};

TEST_P(RunPingNextPingTime, PlansFromTheServiceTimeOrTheBackOff) {
  const auto& c = GetParam();
  const auto text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
  EXPECT_EQ(next_ping_time(text, c.failures, kNow), (NextPing{c.expected_at, c.expected_reason}));
}

INSTANTIATE_TEST_SUITE_P(
    RunPing, RunPingNextPingTime,
    ::testing::Values(
        NextCase{"ServiceTime61sAhead", "2024-05-01T10:01:01Z", 0, kNow + seconds(61), std::nullopt},
        NextCase{"JustOver60s", "2024-05-01T10:01:00.000001Z", 0, kNow + seconds(60) + microseconds(1), std::nullopt},
        NextCase{"Exactly60sCountsAsPast", "2024-05-01T10:01:00Z", 0, kNow + hours(4), kReasonInPast},
        NextCase{"InThePast", "2024-05-01T09:00:00+00:00", 0, kNow + hours(4), kReasonInPast},
        NextCase{"OffsetMakesItFuture", "2024-05-01T12:00:00+01:00", 0, kNow + hours(1), std::nullopt},
        NextCase{"DateAlone", "2024-05-01", 0, kNow + hours(4), kReasonInvalid},
        NextCase{"NoOffset", "2024-05-01T12:00:00", 0, kNow + hours(4), kReasonInvalid},
        NextCase{"Empty", "", 0, kNow + hours(4), kReasonInvalid},
        NextCase{"TextIgnoresFailures", "2024-05-01T11:00:00Z", 7, kNow + hours(1), std::nullopt},
        NextCase{"NoTextNoFailure", std::nullopt, 0, kNow + seconds(14'400), std::nullopt},
        NextCase{"Failure1", std::nullopt, 1, kNow + minutes(1), std::nullopt},
        NextCase{"Failure2", std::nullopt, 2, kNow + minutes(5), std::nullopt},
        NextCase{"Failure6", std::nullopt, 6, kNow + minutes(120), std::nullopt},
        NextCase{"Failure12", std::nullopt, 12, kNow + minutes(10'080), std::nullopt},
        NextCase{"Failure13", std::nullopt, 13, kNow + minutes(43'200), std::nullopt},
        NextCase{"Failure14", std::nullopt, 14, kNow + minutes(43'200), std::nullopt},
        NextCase{"FailureMax", std::nullopt, std::numeric_limits<std::uint32_t>::max(), kNow + minutes(43'200),
                 std::nullopt}),
    [](const ::testing::TestParamInfo<NextCase>& info) { return std::string(info.param.name); });

TEST(RunPingNextPingTime, ReasonTextsAreTheFixedOnes) {
  EXPECT_EQ(kReasonInPast, "server_schedule_in_past");
  EXPECT_EQ(kReasonInvalid, "invalid_server_schedule");
  EXPECT_EQ(utc_hh_mm(utc(2024, 5, 1, 7, 5, 59, 999'999)), "07:05");
  EXPECT_EQ(utc_hh_mm(utc(2024, 5, 1, 23, 59)), "23:59");
}

}  // namespace
}  // namespace korvel
