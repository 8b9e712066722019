#include "lib/single_instance.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(SingleInstanceHandover, EncodesDirectoryAndArgumentsWithCountedNul) {
  std::string data = encode_handover("C:\\Users\\ana", {"C:\\app.exe", "korvel-companion://auth?token=t"});
  EXPECT_EQ(data, std::string("C:\\Users\\ana|C:\\app.exe|korvel-companion://auth?token=t") + '\0');
  EXPECT_EQ(data.back(), '\0');
}

struct DecodeCase {
  const char* name;
  std::string data;
  std::optional<Handover> expected;
};

class SingleInstanceDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SingleInstanceDecode, ReadsUntrustedBytes) { EXPECT_EQ(decode_handover(GetParam().data), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, SingleInstanceDecode,
    ::testing::Values(
        DecodeCase{"RoundTrip", encode_handover("/home/a", {"/bin/app", "x"}), Handover{"/home/a", {"/bin/app", "x"}}},
        DecodeCase{"NulMissing", "/d|/bin/app|x", Handover{"/d", {"/bin/app", "x"}}},
        DecodeCase{"StopsAtFirstNul", std::string("/d|a\0|b", 7), Handover{"/d", {"a"}}},
        DecodeCase{"BarSplitsAnArgument", "/d|app|a|b\0", Handover{"/d", {"app", "a", "b"}}},
        DecodeCase{"EmptyDirectory", "|app\0", Handover{"", {"app"}}},
        DecodeCase{"DirectoryOnly", "/d\0", Handover{"/d", {}}},
        DecodeCase{"Empty", "", Handover{"", {}}},
        DecodeCase{"InvalidUtf8Replaced", "/d|a\xFF" "b\0", Handover{"/d", {"a\xEF\xBF\xBD" "b"}}},
        DecodeCase{"OverCap", std::string(kMaxHandoverBytes + 1, 'a'), std::nullopt},
        DecodeCase{"AtCap", std::string(kMaxHandoverBytes, 'a'), Handover{std::string(kMaxHandoverBytes, 'a'), {}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel
