/*
 * Checks next_ping_time, which turns an optional service-given timestamp, a consecutive-failure
 * count and the current time into a NextPing of a due time plus an optional reason. One
 * table-driven test covers the cases. A timestamp more than 60 seconds past kNow is taken as given
 * and the failure count is ignored. A timestamp at or before that margin, or one that fails to
 * parse, falls back to four hours with a reason. With no timestamp, the failure count picks a
 * back-off step. A second test pins the reason strings and the HH:MM formatting of utc_hh_mm.
 */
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

// Builds a UTC instant from calendar fields: utc(2024, 5, 1, 10) is 10:00:00 on 1 May 2024, and us
// adds microseconds below the second.
rt::UtcTime utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0, std::int64_t us = 0) {
  return rt::UtcTime(sys_days(year{y} / month{m} / day{d}).time_since_epoch() + hours(h) + minutes(mi) + seconds(s) +
                     microseconds(us));
}

struct NextCase {
  const char* name;
  std::optional<std::string> text;
  std::uint32_t failures;
  rt::UtcTime expected_at;
  std::optional<std::string_view> expected_reason;
};

// Every expected time in the table is an offset from this fixed instant, so the cases do not
// depend on the real clock.
const rt::UtcTime kNow = utc(2024, 5, 1, 10);

class RunPingNextPingTime : public ::testing::TestWithParam<NextCase> {};

TEST_P(RunPingNextPingTime, PlansFromTheServiceTimeOrTheBackOff) {
  const auto& c = GetParam();
  // A present std::string becomes a string_view, and an absent one stays nullopt, so "no
  // timestamp" stays distinct from the "Empty" case's empty string, which counts as invalid.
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

// utc_hh_mm truncates rather than rounds: 07:05:59.999999 gives "07:05", not "07:06".
TEST(RunPingNextPingTime, ReasonTextsAreTheFixedOnes) {
  EXPECT_EQ(kReasonInPast, "server_schedule_in_past");
  EXPECT_EQ(kReasonInvalid, "invalid_server_schedule");
  EXPECT_EQ(utc_hh_mm(utc(2024, 5, 1, 7, 5, 59, 999'999)), "07:05");
  EXPECT_EQ(utc_hh_mm(utc(2024, 5, 1, 23, 59)), "23:59");
}

}  // namespace
}  // namespace korvel
