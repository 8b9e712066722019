/*
 * Tests the updater's installer helpers: how package_kind_of tells a package kind from its first
 * bytes, how install_mode_from_setting reads a mode setting, how installer_parameters builds Nsis
 * and Msi command texts, and how substitute_endpoint_variables fills an endpoint URL. The
 * parameter tests compare against exact texts and also read the result back with
 * split_like_windows, so every argument must come back whole. The Msi round trip first takes the
 * LAUNCHAPPARGS value out with msi_property_value and then splits that value. Each table of cases
 * is a parameterised suite, and each case's name becomes its test name.
 */
#include "updater/installer.hpp"

#include "support/msi_property_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

// ---- Package kind by the first bytes -----------------------------------------------------------

struct MagicCase {
  // Becomes the test name suffix through the name generator, so it must be unique and made only of
  // letters, digits and underscores.
  std::string name;
  std::vector<std::uint8_t> bytes;
  // nullopt means the bytes must be recognised as no package at all.
  std::optional<PackageKind> kind;
};

class PackageKindOf : public ::testing::TestWithParam<MagicCase> {};

TEST_P(PackageKindOf, ReadsTheMagicBytes) {
  const auto& c = GetParam();
  // Both sides are optionals, so a kind where nullopt is expected, or the reverse, fails the
  // comparison.
  EXPECT_EQ(package_kind_of(c.bytes), c.kind);
}

// Two bytes "MZ" are enough for Nsis, but Msi needs all eight signature bytes: seven bytes
// ("MsiCut") or a changed last byte give nullopt. "PK" counts as Zip only when followed by 03 04,
// 05 06 or 07 08, or by "00" and then a whole local header. "PK" alone, 01 02, lower-case "mz", a
// single byte and an empty input all give nullopt, so the function must check the length before
// reading.
INSTANTIATE_TEST_SUITE_P(
    Installer, PackageKindOf,
    ::testing::Values(
        MagicCase{"Exe", {'M', 'Z', 0x90, 0x00}, PackageKind::Nsis},
        MagicCase{"ExeTwoBytes", {'M', 'Z'}, PackageKind::Nsis},
        MagicCase{"Msi", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0x00}, PackageKind::Msi},
        MagicCase{"MsiCut", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}, std::nullopt},
        MagicCase{"MsiWrongByte", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE0}, std::nullopt},
        MagicCase{"ZipLocalHeader", {'P', 'K', 0x03, 0x04, 0x14}, PackageKind::Zip},
        MagicCase{"ZipEmptyArchive", {'P', 'K', 0x05, 0x06}, PackageKind::Zip},
        MagicCase{"ZipSpanned", {'P', 'K', 0x07, 0x08}, PackageKind::Zip},
        MagicCase{"ZipSpannedMarker", {'P', 'K', '0', '0', 'P', 'K', 0x03, 0x04}, PackageKind::Zip},
        MagicCase{"ZipSpannedMarkerCut", {'P', 'K', '0', '0', 'P', 'K', 0x03}, std::nullopt},
        MagicCase{"ZipOtherRecord", {'P', 'K', 0x01, 0x02}, std::nullopt},
        MagicCase{"PkAlone", {'P', 'K'}, std::nullopt},
        MagicCase{"LowerMz", {'m', 'z'}, std::nullopt},
        MagicCase{"OneByte", {'M'}, std::nullopt},
        MagicCase{"Empty", {}, std::nullopt},
        MagicCase{"Elf", {0x7F, 'E', 'L', 'F'}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(Installer, ModeSettings) {
  // Only these three exact, case-sensitive spellings are accepted.
  EXPECT_EQ(install_mode_from_setting("basicUi"), InstallMode::BasicUi);
  EXPECT_EQ(install_mode_from_setting("quiet"), InstallMode::Quiet);
  EXPECT_EQ(install_mode_from_setting("passive"), InstallMode::Passive);
  // Wrong case, a trailing blank, an empty text and an unknown word all give nullopt, so the
  // setting is neither trimmed nor folded to one case.
  for (const char* other : {"", "Passive", "basicui", "passive ", "silent"}) {
    // Streaming the input names the failing spelling in the message.
    EXPECT_EQ(install_mode_from_setting(other), std::nullopt) << other;
  }
}

// ---- Installer parameters ----------------------------------------------------------------------

struct ParamsCase {
  std::string name;
  InstallerKind kind;
  InstallMode mode;
  // For Nsis the package path never shows up in the expected text. For Msi it follows "/i" and is
  // quoted only when it holds a blank.
  std::string package;
  // For Nsis these follow "/ARGS". For Msi they are packed into the LAUNCHAPPARGS property value.
  std::vector<std::string> args;
  std::string expected;
};

class InstallerParameters : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(InstallerParameters, JoinsQuotedArguments) {
  const auto& c = GetParam();
  EXPECT_EQ(installer_parameters(c.kind, c.mode, c.package, c.args), c.expected);
}

// The path has no blank, so it appears unquoted after "/i" in the expected texts.
constexpr const char* kMsi = R"(C:\Users\ann\AppData\Local\Temp\korvel-1\setup.msi)";

// The mode picks the switches. For Nsis, Passive gives "/P /R", Quiet gives "/S /R" and BasicUi
// gives none, while "/UPDATE /ARGS" is always written, even with no arguments. For Msi the modes
// map to /passive, /quiet and /qb+, and each is followed by /promptrestart, AUTOLAUNCHAPP=True and
// LAUNCHAPPARGS, which is "" when there are no arguments. In NsisQuoting, "plain\path" stays bare,
// while "C:\dir with blank\" gets its trailing backslash doubled before the closing quote. Two
// backslashes followed by a quote become four backslashes and \".
INSTANTIATE_TEST_SUITE_P(
    Installer, InstallerParameters,
    ::testing::Values(
        // The program is started at logon without arguments.
        ParamsCase{"NsisPassive", InstallerKind::Nsis, InstallMode::Passive, "C:\\t\\setup.exe", {},
                   "/P /R /UPDATE /ARGS"},
        ParamsCase{"NsisQuiet", InstallerKind::Nsis, InstallMode::Quiet, "C:\\t\\setup.exe", {}, "/S /R /UPDATE /ARGS"},
        ParamsCase{"NsisBasicUi", InstallerKind::Nsis, InstallMode::BasicUi, "C:\\t\\setup.exe", {}, "/UPDATE /ARGS"},
        ParamsCase{"NsisProgramArgs",
                   InstallerKind::Nsis,
                   InstallMode::Passive,
                   "C:\\t\\setup.exe",
                   {"install", "--enrollment-key", "K-1", "--user-email", "ann@example.com"},
                   "/P /R /UPDATE /ARGS install --enrollment-key K-1 --user-email ann@example.com"},
        // A blank or quote cannot split an argument or smuggle in a switch.
        ParamsCase{"NsisQuoting",
                   InstallerKind::Nsis,
                   InstallMode::Passive,
                   "C:\\t\\setup.exe",
                   {"a b", "x\" /S \"y", "", "C:\\dir with blank\\", "tab\there", "back\\\\\"slash", "plain\\path"},
                   R"(/P /R /UPDATE /ARGS "a b" "x\" /S \"y" "" "C:\dir with blank\\" ")"
                   "tab\there"
                   R"(" "back\\\\\"slash" plain\path)"},
        ParamsCase{"MsiPassive", InstallerKind::Msi, InstallMode::Passive, kMsi, {},
                   std::string("/i ") + kMsi + R"( /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
        ParamsCase{"MsiQuiet", InstallerKind::Msi, InstallMode::Quiet, kMsi, {},
                   std::string("/i ") + kMsi + R"( /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
        ParamsCase{"MsiBasicUi", InstallerKind::Msi, InstallMode::BasicUi, kMsi, {},
                   std::string("/i ") + kMsi + R"( /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
        ParamsCase{"MsiPathWithBlank", InstallerKind::Msi, InstallMode::Passive,
                   R"(C:\Users\Ann Lee\AppData\Local\Temp\k 1\setup.msi)", {},
                   R"(/i "C:\Users\Ann Lee\AppData\Local\Temp\k 1\setup.msi" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
        ParamsCase{"MsiPlainArgs", InstallerKind::Msi, InstallMode::Passive, kMsi, {"install", "--flag", "k=v"},
                   std::string("/i ") + kMsi +
                       R"( /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="install --flag k=v")"},
        // Inside the value: an argument with a blank or quote is quoted as the relaunched program
        // splits its command line (a quote in it as \", backslashes before a quote doubled), and
        // every quote of that is doubled for msiexec; a "-name=value" argument is wrapped after the "=".
        ParamsCase{"MsiWrappedArgs",
                   InstallerKind::Msi,
                   InstallMode::Passive,
                   kMsi,
                   {"a b", "say \"hi\"", "--user-email=Ann Lee", "-k=a\"b", "x=a b", ""},
                   std::string("/i ") + kMsi +
                       R"( /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="""a b"" ""say \""hi\"""" --user-email=""Ann Lee"" -k=""a\""b"" ""x=a b"" """"")"},
        // A trailing backslash is doubled before the closing quote, so it cannot escape it.
        ParamsCase{"MsiTrailingBackslash",
                   InstallerKind::Msi,
                   InstallMode::Passive,
                   kMsi,
                   {"C:\\dir with blank\\", "-d=C:\\a b\\", "plain\\"},
                   std::string("/i ") + kMsi +
                       R"( /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="""C:\dir with blank\\"" -d=""C:\a b\\"" plain\")"}),
    [](const auto& info) { return info.param.name; });

// Reads a parameter text back as CommandLineToArgvW does (for a text that follows the program
// name): the check that quoting keeps every argument whole.
std::vector<std::string> split_like_windows(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Each pass skips leading blanks and tabs, so trailing blanks add no argument. An empty argument
  // comes only from a quoted "".
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) return out;
    std::string arg;
    bool quoted = false;
    // The argument runs on while inside quotes or up to the next unquoted blank or tab.
    while (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
      // Backslashes are counted first because their meaning depends on whether a quote follows
      // them.
      std::size_t backslashes = 0;
      while (i < text.size() && text[i] == '\\') {
        ++backslashes;
        ++i;
      }
      // Before a quote, 2n backslashes give n backslashes and the quote toggles quoting. 2n+1
      // backslashes give n backslashes and a literal quote, so three backslashes followed by a
      // quote read back as one backslash and one quote.
      if (i < text.size() && text[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        // Backslashes not followed by a quote are kept as they are, so "plain\path" reads back
        // unchanged.
        arg.append(backslashes, '\\');
        // The run may end the text, or reach an unquoted blank. In that case nothing more is taken
        // and the outer loop ends the argument.
        if (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) arg += text[i++];
      }
    }
    // Pushed even when empty, so "" reads back as an empty argument.
    out.push_back(arg);
  }
}

TEST(Installer, NsisArgumentsReadBackWhole) {
  // Covers the hard cases: a lone backslash before a quote, two backslashes, two quotes, and a
  // trailing backslash.
  const std::vector<std::string> args = {"a b", "x\" /S \"y", "", "C:\\dir with blank\\", "\\\"", "\\\\", "\"\"",
                                         "tail\\"};
  // The package is empty because the Nsis parameter text does not carry the package path.
  auto split = split_like_windows(installer_parameters(InstallerKind::Nsis, InstallMode::Passive, "", args));
  std::vector<std::string> expected = {"/P", "/R", "/UPDATE", "/ARGS"};
  // The switches must come back as four separate arguments, followed by every argument unchanged
  // and in order.
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(split, expected);
}

// The relaunch arguments pass two readers: msiexec takes the property value out of its parameters,
// and the relaunched program splits that value as its command line.
TEST(Installer, MsiRelaunchArgumentsReadBackWhole) {
  // Each inner list is one relaunch command line. They cover trailing backslashes and
  // "-name=value" forms whose value has blanks or quotes. They also include an empty value
  // ("-x="), an empty name ("-=a b") and lone backslashes and quotes.
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\dir with blank\\"},
      {"install", "--enrollment-key", "key with blanks", "--user-email", "quote\"d@example.com"},
      {"a b", "x\" /S \"y", "", "\\\"", "\\\\", "\"\"", "tail\\", "tab\there", "back\\\\\"slash"},
      {"-d=C:\\a b\\", "--k=\"", "-a b=c", "-x=", "-=a b", "--flag=\\\\server\\share dir\\"},
      {"\\", "\\ \\", "\"", " ", "a\\\\b c"},
  };
  for (const auto& args : cases) {
    const std::string parameters = installer_parameters(InstallerKind::Msi, InstallMode::Passive, kMsi, args);
    const auto value = testing_support::msi_property_value(parameters, "LAUNCHAPPARGS");
    // An ASSERT inside the loop ends the whole test, so a missing property stops the remaining
    // cases.
    ASSERT_TRUE(value.has_value()) << parameters;
    // The full parameter text is printed so a failing case shows how it was quoted.
    EXPECT_EQ(split_like_windows(*value), args) << parameters;
  }
}

TEST(Installer, MsiPackagePathReadsBackWhole) {
  // The blanks and quotes force the path to be quoted with its quotes escaped, so that it reads
  // back as the single argument after "/i".
  const std::string path = R"(C:\Temp\a "b" c\setup.msi)";
  // Quiet mode puts "/quiet" as the third argument.
  auto split = split_like_windows(installer_parameters(InstallerKind::Msi, InstallMode::Quiet, path, {}));
  ASSERT_GE(split.size(), 2u);
  EXPECT_EQ(split[0], "/i");
  EXPECT_EQ(split[1], path);
  EXPECT_EQ(split[2], "/quiet");
}

// ---- Endpoint variables ----------------------------------------------------------------------

TEST(Installer, EndpointVariables) {
  // Fixes the current version at 1.2.1, the target at windows, the arch at x86_64 and the bundle
  // type at nsis.
  auto sub = [](std::string_view endpoint) {
    return substitute_endpoint_variables(endpoint, "1.2.1", "windows", "x86_64", "nsis");
  };
  // An endpoint with no variables comes back unchanged.
  EXPECT_EQ(sub("https://app.korvel.example/companion-app/update"), "https://app.korvel.example/companion-app/update");
  // Each {{name}} is replaced by its value wherever it appears in the URL.
  EXPECT_EQ(sub("https://u.example/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}"),
            "https://u.example/windows/x86_64/1.2.1?k=nsis");
  // The percent-encoded form, with upper-case %7B and %7D braces, is replaced as well.
  EXPECT_EQ(sub("https://u.example/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/"
                "%7B%7Bbundle_type%7D%7D"),
            "https://u.example/windows-x86_64/1.2.1/nsis");
  // A repeated variable is replaced each time. An unknown name, or a name in single braces, is
  // left as written.
  EXPECT_EQ(sub("https://u.example/{{target}}{{target}}/{{unknown}}/{target}"),
            "https://u.example/windowswindows/{{unknown}}/{target}");
  // Lower-case escapes are not the encoded form.
  EXPECT_EQ(sub("https://u.example/%7b%7barch%7d%7d"), "https://u.example/%7b%7barch%7d%7d");
  // The bundle type is inserted as given, even when it reads "unknown".
  EXPECT_EQ(substitute_endpoint_variables("https://u.example/{{bundle_type}}", "1.2.1", "windows", "x86_64", "unknown"),
            "https://u.example/unknown");
  // A value that holds a variable name is not expanded again.
  EXPECT_EQ(substitute_endpoint_variables("/{{current_version}}/{{arch}}", "{{arch}}", "windows", "x", "nsis"),
            "/{{arch}}/x");
}

}  // namespace
}  // namespace korvel
