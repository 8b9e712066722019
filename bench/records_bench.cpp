// Reading a ping answer should grow linearly with its venue list; writing the request bodies is
// the cost paid on every request.

#include "http_client/records.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

namespace korvel {
namespace {

std::string ping_answer(int venues) {
  std::string body = R"({"mobileBackgroundTaskExecutionTime":"2024-05-01T08:00:00Z","venueStatuses":[)";
  for (int i = 0; i < venues; ++i) {
    // A comma goes only between entries, so the array stays valid JSON for any count, including
    // zero.
    if (i > 0) body += ',';
    // Doubled braces are literal braces in fmt, and isOnSite formats the bool as true or false,
    // alternating from true for even i.
    body += fmt::format(R"({{"venueId":{},"venueName":"Venue {} \u00e9 \"north\"","isOnSite":{},"city":"Z\u00fcrich"}})",
                        i - venues / 2, i, i % 2 == 0);
  }
  body += "]}";
  return body;
}

void BM_ReadPingResponse(benchmark::State& state) {
  // The body is built once, outside the timed loop, so only reading is measured.
  const std::string body = ping_answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto read = read_record<PingResponse>(body);
    // A body that does not read marks the run as an error, so failures are not timed as successes.
    if (!read.ok()) state.SkipWithError(read.error().c_str());
    benchmark::DoNotOptimize(read);
  }
  // The entry count is the N that the oN fit in the registration below uses.
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
// Multiplier 10 over 1'000 to 100'000 gives three sizes: 1'000, 10'000 and 100'000 venues.
BENCHMARK(BM_ReadPingResponse)->RangeMultiplier(10)->Range(1'000, 100'000)->Complexity(benchmark::oN);

void BM_WritePingRequest(benchmark::State& state) {
  // The request is built once; the loop times only write_record.
  const PingRequest request = PingRequest::from_token("dt_0123456789abcdef0123456789abcdef", TokenKind::Device);
  for (auto _ : state) benchmark::DoNotOptimize(write_record(request));
}
BENCHMARK(BM_WritePingRequest);

void BM_WriteSettingsRequest(benchmark::State& state) {
  const SettingsRequest request{"dt_0123456789abcdef0123456789abcdef"};
  for (auto _ : state) benchmark::DoNotOptimize(write_record(request));
}
BENCHMARK(BM_WriteSettingsRequest);

void BM_WriteLegacyTokenExchangeRequest(benchmark::State& state) {
  const LegacyTokenExchangeRequest request{"user-0123456789abcdef", "did_4c4c4544-0042-3510-8052-b4c04f4b4d32"};
  for (auto _ : state) benchmark::DoNotOptimize(write_record(request));
}
BENCHMARK(BM_WriteLegacyTokenExchangeRequest);

void BM_WriteEnrollRequest(benchmark::State& state) {
  // The e-mail holds non-ASCII UTF-8 bytes and a double quote, so the writer has to keep the bytes
  // and escape the quote.
  const EnrollRequest request{"KEY-0123-4567-89ab", "j\xC3\xBCrgen.o\"neil@example.com",
                              "did_4c4c4544-0042-3510-8052-b4c04f4b4d32"};
  for (auto _ : state) benchmark::DoNotOptimize(write_record(request));
}
BENCHMARK(BM_WriteEnrollRequest);

}  // namespace
}  // namespace korvel
