/*
 * Checks the install command-line parser against a table of argument lists, the log lines written
 * for each parse result, the blank-value rule of trim_arg and the replace-and-take behaviour of
 * InstallValueHolder. Every list gets a program path put in front, since the parser is given the
 * whole command line. The table shows the grammar: "install", in lowercase, must come first; both
 * flags need non-blank values; the last of a repeated flag wins; a word starting with "--" is not
 * taken as a flag's value; and unrecognised "--" words, joined "=" forms included, are collected
 * as unknown.
 */
#include "cli/install_args.hpp"
#include "install_values/install_value_holder.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

struct ParseCase {
  const char* name;
  std::vector<std::string> args;  // after the program path
  std::optional<InstallArgs> expected;
};

// Expected results: with builds values plus unknown flags, and without builds only unknown flags,
// the shape the parser returns when a value is missing.
InstallArgs with(std::string key, std::string email, std::vector<std::string> unknown = {}) {
  return InstallArgs{InstallValues{std::move(key), std::move(email)}, std::move(unknown)};
}
InstallArgs without(std::vector<std::string> unknown = {}) { return InstallArgs{std::nullopt, std::move(unknown)}; }

class InstallArgsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(InstallArgsParse, FollowsTheGrammar) {
  // The path holds spaces and backslashes, and the first element is never taken as the command.
  std::vector<std::string> args{"C:\\Program Files\\Korvel Companion\\korvel-companion.exe"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  // An expected nullopt means the arguments are not an install command at all, as opposed to one
  // with missing values.
  EXPECT_EQ(parse_install_args(args), GetParam().expected);
}

// Each case's name becomes its test name, so the names must be unique identifiers.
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
  // Blank includes non-ASCII white space given as UTF-8; only white space is trimmed, so inner
  // spaces and the zero-width character below are kept.
  EXPECT_EQ(trim_arg(" \t\r\n\xE2\x80\xA8"), std::nullopt);
  EXPECT_EQ(trim_arg("  a b  "), "a b");
  EXPECT_EQ(trim_arg("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x") << "zero-width space is not white space";
}

TEST(InstallArgs, LogLinesByParseResult) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program path
    std::vector<std::string> lines;
  };
  const std::string prefix = "[korvel_companion_lib::cli]";
  // Keys are logged as previews: a value of three characters or fewer becomes "***", and a longer
  // one keeps its last three, so "K" gives "***" and "K123" gives "***123". A joined flag is split
  // at its first "=", so "--a=b=secret" previews "b=secret" as "***ret". Escaping follows
  // previewing: "--z=secret\n" keeps "et" plus the line break, logged as a backslash and "n", so
  // no value can start a new log line. Unknown flags are logged even when the command is ignored.
  const Case cases[] = {
      {"no install command", {"--enrollment-key", "K", "--user-email", "e", "install"}, {}},
      {"install alone",
       {"install"},
       {prefix + "[ERROR] Install command ignored: --enrollment-key and --user-email are both required"}},
      {"one-character key", {"install", "--enrollment-key", "K", "--user-email", "a@b.c"},
       {prefix + "[INFO] Install command received (key ***)"}},
      {"longer key", {"install", "--enrollment-key", "secret-key-9876", "--user-email", "a@b.c"},
       {prefix + "[INFO] Install command received (key ***876)"}},
      {"key without value", {"install", "--enrollment-key", "--user-email", "a@b.c"},
       {prefix + "[ERROR] Install command ignored: --enrollment-key and --user-email are both required"}},
      {"unknown flags", {"install", "--verbose", "yes", "--enrollment-key", "K123", "--user-email", "e", "--dry-run"},
       {prefix + "[INFO] Install command received (key ***123)",
        prefix + "[INFO] Ignoring unknown install flags: --verbose --dry-run"}},
      {"unknown flags escaped", {"install", "--x\n[korvel_companion_lib][INFO] forged"},
       {prefix + "[ERROR] Install command ignored: --enrollment-key and --user-email are both required",
        prefix + "[INFO] Ignoring unknown install flags: --x\\n[korvel_companion_lib][INFO] forged"}},
      {"values joined with equals signs are previews",
       {"install", "--enrollment-key=secret-key-9876", "--user-email=a@b.c", "--mode=", "--k=abc", "--a=b=secret"},
       {prefix + "[ERROR] Install command ignored: --enrollment-key and --user-email are both required",
        prefix + "[INFO] Ignoring unknown install flags: --enrollment-key=***876 --user-email=***b.c --mode=*** "
                 "--k=*** --a=***ret"}},
      {"name and value after equals escaped", {"install", "--x\ny=secret\n[forged]", "--z=secret\n"},
       {prefix + "[ERROR] Install command ignored: --enrollment-key and --user-email are both required",
        prefix + "[INFO] Ignoring unknown install flags: --x\\ny=***ed] --z=***et\\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvel::testing::LogCapture log;
    std::vector<std::string> args{"korvel-companion"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    log_install_args(parse_install_args(args));
    std::vector<std::string> messages;
    // Drop the date and time in front of each line.
    for (const auto& line : log.lines()) messages.push_back(line.substr(line.find("[korvel_companion_lib")));
    EXPECT_EQ(messages, c.lines);
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find("a@b.c"), std::string::npos) << "e-mail is not logged";
      EXPECT_EQ(line.find("secret"), std::string::npos) << "keys appear only as previews";
    }
  }
}

// replace overwrites the held values instead of keeping the first ones, and a second take yields
// nothing.
TEST(InstallValueHolder, ReplaceKeepsNewestAndTakeEmpties) {
  InstallValueHolder holder(InstallValues{"K1", "e1"});
  holder.replace(InstallValues{"K2", "e2"});
  EXPECT_EQ(holder.take(), (InstallValues{"K2", "e2"}));
  EXPECT_EQ(holder.take(), std::nullopt);
}

}  // namespace
}  // namespace korvel
