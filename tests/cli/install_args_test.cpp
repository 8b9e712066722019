#include "cli/install_args.hpp"
#include "install_values/install_value_holder.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

struct ParseCase {
  const char* name;
  std::vector<std::string> args;  // after the program path
  std::optional<InstallArgs> expected;
};

InstallArgs with(std::string key, std::string email, std::vector<std::string> unknown = {}) {
  return InstallArgs{InstallValues{std::move(key), std::move(email)}, std::move(unknown)};
}
InstallArgs without(std::vector<std::string> unknown = {}) { return InstallArgs{std::nullopt, std::move(unknown)}; }

class InstallArgsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(InstallArgsParse, FollowsTheGrammar) {
  std::vector<std::string> args{"C:\\Program Files\\Korvel Companion\\korvel-companion.exe"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  EXPECT_EQ(parse_install_args(args), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstallArgsParse,
    ::testing::Values(
        ParseCase{"NoArguments", {}, std::nullopt},
        ParseCase{"InstallAlone", {"install"}, without()},
        ParseCase{"Complete", {"install", "--enrollment-key", "K1234", "--user-email", "a@b.c"}, with("K1234", "a@b.c")},
        ParseCase{"AnyOrder", {"install", "--user-email", "a@b.c", "--enrollment-key", "K"}, with("K", "a@b.c")},
        ParseCase{"KeyWithoutValue", {"install", "--enrollment-key", "--user-email", "a@b.c"}, without()},
        ParseCase{"SpacesOnlyKey", {"install", "--enrollment-key", "   ", "--user-email", "a@b.c"}, without()},
        ParseCase{"ValuesTrimmed", {"install", "--enrollment-key", "\t K \xC2\xA0", "--user-email", "\xE3\x80\x80" "a@b.c\n"},
                  with("K", "a@b.c")},
        ParseCase{"LastKeyWins", {"install", "--enrollment-key", "K1", "--enrollment-key", "K2", "--user-email", "e"},
                  with("K2", "e")},
        ParseCase{"LastKeyWinsEvenWhenEmpty",
                  {"install", "--enrollment-key", "K1", "--enrollment-key", "--user-email", "e"}, without()},
        ParseCase{"UnknownFlags",
                  {"install", "--verbose", "yes", "--enrollment-key", "K", "--user-email", "e", "--dry-run"},
                  with("K", "e", {"--verbose", "--dry-run"})},
        ParseCase{"JoinedValueIsUnknownFlag", {"install", "--enrollment-key=K", "--user-email", "e"},
                  without({"--enrollment-key=K"})},
        ParseCase{"InstallLast", {"--enrollment-key", "K", "--user-email", "e", "install"}, std::nullopt},
        ParseCase{"CapitalInstall", {"Install", "--enrollment-key", "K", "--user-email", "e"}, std::nullopt},
        ParseCase{"PlainWordBeforeFlags", {"install", "word", "--enrollment-key", "K", "--user-email", "e"}, with("K", "e")},
        ParseCase{"TwoPlainWords", {"install", "one", "two", "--enrollment-key", "K", "--user-email", "e"}, with("K", "e")},
        ParseCase{"ValueMayStartWithOneDash", {"install", "--enrollment-key", "-K", "--user-email", "e"}, with("-K", "e")},
        ParseCase{"PlainWordSwallowsFlag", {"install", "word", "x", "--enrollment-key", "K"}, without()}),
    [](const auto& info) { return info.param.name; });

TEST(InstallArgs, TrimArgTreatsBlankAsAbsent) {
  EXPECT_EQ(trim_arg(std::nullopt), std::nullopt);
  EXPECT_EQ(trim_arg(""), std::nullopt);
  EXPECT_EQ(trim_arg(" \t\r\n\xE2\x80\xA8"), std::nullopt);
  EXPECT_EQ(trim_arg("  a b  "), "a b");
  EXPECT_EQ(trim_arg("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x") << "zero-width space is not white space";
}

TEST(InstallValueHolder, ReplaceKeepsNewestAndTakeEmpties) {
  InstallValueHolder holder(InstallValues{"K1", "e1"});
  holder.replace(InstallValues{"K2", "e2"});
  EXPECT_EQ(holder.take(), (InstallValues{"K2", "e2"}));
  EXPECT_EQ(holder.take(), std::nullopt);
}

}  // namespace
}  // namespace korvel
