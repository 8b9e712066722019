/*
 * Checks parse_update_manifest and its helpers with table-driven cases. The cases cover which JSON
 * bodies are accepted and the fields they yield, and the exact error text for each rejected body.
 * They also cover the version order that decides whether an offer is newer, how target keys pick a
 * package, and how a Content-Length value is read. Each group is a parameterised suite, and the
 * last argument of every instantiation turns a case's name into its test name. Accepted manifests
 * also have to keep the raw body with its keys in their original order.
 */
#include "updater/update_manifest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono;

constexpr const char* kUrl = "https://downloads.example/korvel-1.3.0-setup.exe";

// The defaults let simple cases give only a name, a body and the expected version. Unset notes and
// pub_date mean the manifest has to leave them empty.
struct AcceptCase {
  AcceptCase(std::string name, std::string body, std::string version, std::optional<std::string> notes = {},
             std::optional<UtcMicros> pub_date = {}, std::optional<std::vector<std::string>> platform_keys = {})
      : name(std::move(name)),
        body(std::move(body)),
        version(std::move(version)),
        notes(std::move(notes)),
        pub_date(pub_date),
        platform_keys(std::move(platform_keys)) {}
  std::string name;
  std::string body;
  std::string version;  // SemVer::to_string of the result
  std::optional<std::string> notes;
  std::optional<UtcMicros> pub_date;
  // nullopt means the manifest must have no platforms. A vector, even an empty one, means
  // platforms is present with exactly these keys in this order.
  std::optional<std::vector<std::string>> platform_keys;
};

class ManifestAccept : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(ManifestAccept, ReadsTheFields) {
  const auto& c = GetParam();
  auto manifest = parse_update_manifest(c.body);
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest->version.to_string(), c.version);
  EXPECT_EQ(manifest->notes, c.notes);
  EXPECT_EQ(manifest->pub_date, c.pub_date);
  if (c.platform_keys) {
    ASSERT_TRUE(manifest->platforms.has_value());
    std::vector<std::string> keys;
    // Keys are collected in iteration order. In the Platforms case windows comes before linux, the
    // body's order rather than sorted order.
    for (const auto& [key, package] : *manifest->platforms) keys.push_back(key);
    EXPECT_EQ(keys, *c.platform_keys);
  } else {
    EXPECT_FALSE(manifest->platforms.has_value());
  }
  // The raw value is the body as received, keys in their order.
  EXPECT_EQ(manifest->raw, nlohmann::ordered_json::parse(c.body));
}

// Builds a UTC instant as days since the epoch plus hours, minutes and seconds. NotesAndDate
// expects 08:30 UTC for a time written as 09:30:00+01:00, since the offset is subtracted.
UtcMicros utc(int y, unsigned m, unsigned d, int h, int mi, int s) {
  return UtcMicros(sys_days(year{y} / month{m} / day{d}).time_since_epoch() + hours(h) + minutes(mi) + seconds(s));
}

// NameInPlaceOfVersion and VersionWinsOverName show that name is read only when version is absent.
// Any run of lowercase v's is stripped before parsing. UnknownKeysIgnored accepts an ftp URL, so
// the parse checks that a URL is absolute but not its scheme.
INSTANTIATE_TEST_SUITE_P(
    Manifest, ManifestAccept,
    ::testing::Values(
        AcceptCase{"TopLevelPair",
                   R"({"version":"1.3.0","url":"https://d.example/a.exe","signature":"c2ln"})", "1.3.0"},
        AcceptCase{"LeadingV", R"({"version":"v1.2.2","url":"https://d.example/a","signature":"s"})", "1.2.2"},
        AcceptCase{"LeadingVs", R"({"version":"vvv1.2.2","url":"https://d.example/a","signature":"s"})", "1.2.2"},
        AcceptCase{"NameInPlaceOfVersion", R"({"name":"v2.0.0-rc.1+b7","url":"https://d.example/a","signature":"s"})",
                   "2.0.0-rc.1+b7"},
        AcceptCase{"VersionWinsOverName", R"({"name":"junk","version":"1.2.3","url":"https://d.example/a","signature":"s"})",
                   "1.2.3"},
        AcceptCase{"NotesAndDate",
                   R"({"version":"1.3.0","notes":"Fixes","pub_date":"2024-03-01T09:30:00+01:00","url":"https://d.example/a","signature":"s"})",
                   "1.3.0", "Fixes", utc(2024, 3, 1, 8, 30, 0)},
        AcceptCase{"NullNotesAndDate",
                   R"({"version":"1.3.0","notes":null,"pub_date":null,"url":"https://d.example/a","signature":"s"})",
                   "1.3.0"},
        // Without platforms the pair is only required when a package is selected.
        AcceptCase{"NoPackageYet", R"({"version":"1.3.0"})", "1.3.0"},
        AcceptCase{"Platforms",
                   R"({"version":"1.3.0","platforms":{"windows-x86_64":{"url":"https://d.example/a.zip","signature":"s"},
                       "linux-x86_64":{"url":"https://d.example/b","signature":"t","extra":1}}})",
                   "1.3.0", std::nullopt, std::nullopt, std::vector<std::string>{"windows-x86_64", "linux-x86_64"}},
        // With platforms the top-level pair is ignored, whatever it holds.
        AcceptCase{"PlatformsIgnoreTopLevel",
                   R"({"version":"1.3.0","url":42,"signature":[],"platforms":{"windows-x86_64":{"url":"https://d.example/a","signature":"s"}}})",
                   "1.3.0", std::nullopt, std::nullopt, std::vector<std::string>{"windows-x86_64"}},
        AcceptCase{"EmptyPlatforms", R"({"version":"1.3.0","platforms":{}})", "1.3.0", std::nullopt, std::nullopt,
                   std::vector<std::string>{}},
        AcceptCase{"UnknownKeysIgnored", R"({"foo":{"bar":[1,2,{"x":null}]},"version":"1.3.0","url":"ftp://x/y","signature":"s"})",
                   "1.3.0"}),
    [](const auto& info) { return info.param.name; });

// error is compared whole, so the wording, the backticks and the JSON parser's line and column
// numbers are all part of what is tested.
struct RejectCase {
  std::string name;
  std::string body;
  std::string error;
};

class ManifestReject : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ManifestReject, NamesTheFault) {
  const auto& c = GetParam();
  auto manifest = parse_update_manifest(c.body);
  ASSERT_FALSE(manifest.ok()) << c.body;
  EXPECT_EQ(manifest.error(), c.error);
}

// NotJson fails at column 12 because its 11-character body ends right after the colon.
// VersionBlank shows two spaces because the value itself begins with one. VersionNull fails
// although name is valid, so a null version is not replaced by name. TooDeep nests one object and
// 100 arrays, deeper than the 64-level limit, and is stopped by the depth check rather than by the
// parser.
INSTANTIATE_TEST_SUITE_P(
    Manifest, ManifestReject,
    ::testing::Values(
        RejectCase{"NotJson", "{\"version\":",
                   "parse error at line 1, column 12: syntax error while parsing value - unexpected end of input; "
                   "expected '[', '{', or a literal"},
        RejectCase{"Empty", "",
                   "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
                   "expected '[', '{', or a literal"},
        RejectCase{"TrailingText", R"({"version":"1.3.0"} x)",
                   "parse error at line 1, column 21: syntax error while parsing value - invalid literal; last read: "
                   "'\"1.3.0\"} x'; expected end of input"},
        RejectCase{"NotAnObject", R"(["1.3.0"])", "invalid type: array, expected an update manifest object"},
        RejectCase{"NoVersion", R"({"url":"https://d.example/a","signature":"s"})", "missing field `version`"},
        RejectCase{"VersionNumber", R"({"version":130})", "invalid type for `version`: number, expected a string"},
        RejectCase{"VersionNull", R"({"version":null,"name":"1.2.3"})",
                   "invalid type for `version`: null, expected a string"},
        RejectCase{"VersionTwoParts", R"({"version":"v1.3"})", "invalid value for `version`: v1.3"},
        RejectCase{"VersionLeadingZero", R"({"version":"1.03.0"})", "invalid value for `version`: 1.03.0"},
        RejectCase{"VersionBlank", R"({"version":" 1.3.0"})", "invalid value for `version`:  1.3.0"},
        RejectCase{"VersionUpperV", R"({"version":"V1.3.0"})", "invalid value for `version`: V1.3.0"},
        RejectCase{"NameBad", R"({"name":"latest"})", "invalid value for `name`: latest"},
        RejectCase{"NotesNumber", R"({"version":"1.3.0","notes":5})",
                   "invalid type for `notes`: number, expected a string or null"},
        RejectCase{"PubDateNotRfc3339", R"({"version":"1.3.0","pub_date":"2024-03-01 09:30:00"})",
                   "invalid value for `pub_date`: 2024-03-01 09:30:00"},
        RejectCase{"PubDateNoOffset", R"({"version":"1.3.0","pub_date":"2024-03-01T09:30:00"})",
                   "invalid value for `pub_date`: 2024-03-01T09:30:00"},
        RejectCase{"PubDateNumber", R"({"version":"1.3.0","pub_date":1700000000})",
                   "invalid value for `pub_date`: 1700000000"},
        RejectCase{"PlatformsArray", R"({"version":"1.3.0","platforms":[]})",
                   "invalid type for `platforms`: array, expected an object"},
        RejectCase{"PlatformNotObject", R"({"version":"1.3.0","platforms":{"windows-x86_64":"https://d.example/a"}})",
                   "invalid type for `platforms` entry `windows-x86_64`: string, expected an object"},
        RejectCase{"PlatformWithoutUrl", R"({"version":"1.3.0","platforms":{"windows-x86_64":{"signature":"s"}}})",
                   "the `platforms` entry `windows-x86_64` has no `url` field"},
        RejectCase{"PlatformWithoutSignature",
                   R"({"version":"1.3.0","platforms":{"windows-x86_64":{"url":"https://d.example/a"}}})",
                   "the `platforms` entry `windows-x86_64` has no `signature` field"},
        // An entry the program would never pick still has to be whole.
        RejectCase{"OtherPlatformBroken",
                   R"({"version":"1.3.0","platforms":{"windows-x86_64":{"url":"https://d.example/a","signature":"s"},"linux-x86_64":{"url":"https://d.example/b"}}})",
                   "the `platforms` entry `linux-x86_64` has no `signature` field"},
        RejectCase{"PlatformSignatureNull",
                   R"({"version":"1.3.0","platforms":{"windows-x86_64":{"url":"https://d.example/a","signature":null}}})",
                   "invalid type for `signature` of the `platforms` entry `windows-x86_64`: null, expected a string"},
        RejectCase{"PlatformRelativeUrl",
                   R"({"version":"1.3.0","platforms":{"windows-x86_64":{"url":"/downloads/a.exe","signature":"s"}}})",
                   "invalid value for `url` of the `platforms` entry `windows-x86_64`: /downloads/a.exe is not an "
                   "absolute address"},
        RejectCase{"PlatformUrlWithoutHost",
                   R"({"version":"1.3.0","platforms":{"windows-x86_64":{"url":"https:///a.exe","signature":"s"}}})",
                   "invalid value for `url` of the `platforms` entry `windows-x86_64`: https:///a.exe is not an "
                   "absolute address"},
        RejectCase{"TopLevelUrlRelative", R"({"version":"1.3.0","url":"a.exe","signature":"s"})",
                   "invalid value for `url`: a.exe is not an absolute address"},
        RejectCase{"TopLevelUrlBlank", R"({"version":"1.3.0","url":"https://d.example/a b","signature":"s"})",
                   "invalid value for `url`: https://d.example/a b is not an absolute address"},
        RejectCase{"TopLevelSignatureNumber", R"({"version":"1.3.0","url":"https://d.example/a","signature":1})",
                   "invalid type for `signature`: number, expected a string"},
        RejectCase{"InvalidUtf8", "{\"version\":\"1.3.0\",\"notes\":\"\xff\"}",
                   "parse error at line 1, column 29: syntax error while parsing value - invalid string: ill-formed "
                   "UTF-8 byte; last read: '\"\xef\xbf\xbd'"},
        RejectCase{"TooDeep", R"({"version":"1.3.0","x":)" + std::string(100, '[') + std::string(100, ']') + "}",
                   "the update response nests deeper than 64 levels"}),
    [](const auto& info) { return info.param.name; });

// A 5000-digit version is rejected with a message under 400 characters. The message still begins
// with the field and a leading part of the value.
TEST(Manifest, ErrorTextsCutLongServiceValues) {
  const std::string version(5000, '9');
  auto manifest = parse_update_manifest(R"({"version":")" + version + R"("})");
  ASSERT_FALSE(manifest.ok());
  EXPECT_LT(manifest.error().size(), 400u) << manifest.error();
  EXPECT_TRUE(manifest.error().starts_with("invalid value for `version`: 999")) << manifest.error();
}

// ---- The version rule ------------------------------------------------------------------------

struct OrderCase {
  // The version string placed in the manifest, compared against a running 1.2.1.
  std::string offered;
  bool update;
};

class ManifestVersionOrder : public ::testing::TestWithParam<OrderCase> {};

// The manifest also carries a valid top-level url and signature, so only the version decides the
// outcome.
TEST_P(ManifestVersionOrder, OffersOnlyNewerReleases) {
  const auto& c = GetParam();
  auto manifest = parse_update_manifest(R"({"version":")" + c.offered + R"(","url":"https://d.example/a","signature":"s"})");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(offers_update(*manifest, *SemVer::parse("1.2.1")), c.update) << c.offered << " against 1.2.1";
}

INSTANTIATE_TEST_SUITE_P(Manifest, ManifestVersionOrder,
                         ::testing::Values(OrderCase{"1.2.1", false}, OrderCase{"v1.2.1", false},
                                           OrderCase{"1.2.0", false}, OrderCase{"1.1.9", false},
                                           OrderCase{"0.9.99", false}, OrderCase{"1.2.2", true},
                                           OrderCase{"v1.2.2", true}, OrderCase{"vv1.2.2", true},
                                           OrderCase{"1.3.0", true}, OrderCase{"2.0.0", true},
                                           OrderCase{"1.2.10", true},
                                           // A pre-release ranks below its release.
                                           OrderCase{"1.2.1-beta", false}, OrderCase{"1.2.2-beta", true},
                                           // Build metadata breaks the last tie.
                                           OrderCase{"1.2.1+build.7", true}));

// Each pair is the running version, then the offered one. Numeric pre-release parts compare as
// numbers (beta.2 below beta.11), and a numeric part ranks below an alphanumeric one. Equal builds
// are not newer, b.2 ranks below b.10, and a version with build metadata ranks above the same
// version without it.
TEST(Manifest, VersionOrderAmongPreReleasesAndBuilds) {
  auto at = [](const char* running, const char* offered) {
    // A body with only a version is enough here, as NoPackageYet shows it parses.
    auto manifest = parse_update_manifest(std::string(R"({"version":")") + offered + "\"}");
    EXPECT_TRUE(manifest.ok()) << offered;
    return manifest.ok() && offers_update(*manifest, *SemVer::parse(running));
  };
  EXPECT_TRUE(at("1.2.1-beta", "1.2.1"));
  EXPECT_TRUE(at("1.2.1-alpha", "1.2.1-beta"));
  EXPECT_TRUE(at("1.2.1-beta.2", "1.2.1-beta.11"));
  EXPECT_FALSE(at("1.2.1-beta.11", "1.2.1-beta.2"));
  EXPECT_TRUE(at("1.2.1-1", "1.2.1-alpha"));
  EXPECT_FALSE(at("1.2.1+b.2", "1.2.1+b.2"));
  EXPECT_TRUE(at("1.2.1+b.2", "1.2.1+b.10"));
  EXPECT_FALSE(at("1.2.1+b.2", "1.2.1"));
}

// ---- Target selection ------------------------------------------------------------------------

TEST(ManifestTarget, KeysNameTheInstallerKindFirst) {
  // The installer-specific key comes first and the plain os-arch key second. Without an installer
  // kind only the plain key is returned.
  EXPECT_EQ(update_target_keys("windows", "x86_64", "nsis"),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(update_target_keys("windows", "x86_64", std::nullopt), (std::vector<std::string>{"windows-x86_64"}));
}

struct SelectCase {
  SelectCase(std::string name, std::string manifest, std::optional<std::string> url, std::string error = {})
      : name(std::move(name)), manifest(std::move(manifest)), url(std::move(url)), error(std::move(error)) {}
  std::string name;
  std::string manifest;
  std::optional<std::string> url;  // nullopt: the error below
  std::string error;
};

class ManifestSelect : public ::testing::TestWithParam<SelectCase> {};

TEST_P(ManifestSelect, PicksThePackage) {
  const auto& c = GetParam();
  auto manifest = parse_update_manifest(c.manifest);
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  // The keys are {"windows-x86_64-nsis", "windows-x86_64"} for every case below.
  const auto keys = update_target_keys("windows", "x86_64", "nsis");
  auto package = select_update_package(*manifest, keys);
  if (c.url) {
    ASSERT_TRUE(package.ok()) << package.error();
    EXPECT_EQ(package->url, *c.url);
    EXPECT_EQ(package->signature, "sig-of-" + c.url->substr(c.url->rfind('/') + 1));
  } else {
    ASSERT_FALSE(package.ok());
    EXPECT_EQ(package.error(), c.error);
  }
}

// BothKeysFirstWins shows that the key list's order decides, not the JSON order. With platforms
// present the top-level pair is never used, and NeitherKey fails although both top-level fields
// are set. Without platforms the top-level pair serves every target. A missing or null url, or a
// missing signature, is reported only at selection, after the manifest itself parsed.
INSTANTIATE_TEST_SUITE_P(
    Manifest, ManifestSelect,
    ::testing::Values(
        SelectCase{"SecondKeyOnly",
                   R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"https://d/l","signature":"sig-of-l"},
                       "windows-x86_64":{"url":"https://d/w","signature":"sig-of-w"}}})",
                   "https://d/w"},
        SelectCase{"BothKeysFirstWins",
                   R"({"version":"1.3.0","platforms":{"windows-x86_64":{"url":"https://d/w","signature":"sig-of-w"},
                       "windows-x86_64-nsis":{"url":"https://d/n","signature":"sig-of-n"}}})",
                   "https://d/n"},
        SelectCase{"TopLevelIgnoredWithPlatforms",
                   R"({"version":"1.3.0","url":"https://d/t","signature":"sig-of-t",
                       "platforms":{"windows-x86_64":{"url":"https://d/w","signature":"sig-of-w"}}})",
                   "https://d/w"},
        SelectCase{"TopLevelForEveryTarget", R"({"version":"1.3.0","url":"https://d/t","signature":"sig-of-t"})",
                   "https://d/t"},
        SelectCase{"NeitherKey",
                   R"({"version":"1.3.0","url":"https://d/t","signature":"sig-of-t",
                       "platforms":{"windows-aarch64":{"url":"https://d/a","signature":"sig-of-a"},
                                    "windows-x86_64-msi":{"url":"https://d/m","signature":"sig-of-m"}}})",
                   std::nullopt,
                   "None of the fallback platforms `windows-x86_64-nsis, windows-x86_64` were found in the response "
                   "`platforms` object"},
        SelectCase{"NoUrl", R"({"version":"1.3.0","signature":"s"})", std::nullopt,
                   "the `url` field was not set on the updater response"},
        SelectCase{"NullUrl", R"({"version":"1.3.0","url":null,"signature":"s"})", std::nullopt,
                   "the `url` field was not set on the updater response"},
        SelectCase{"NoSignature", R"({"version":"1.3.0","url":"https://d/t"})", std::nullopt,
                   "the `signature` field was not set on the updater response"}),
    [](const auto& info) { return info.param.name; });

// ---- Content-Length --------------------------------------------------------------------------

struct LengthCase {
  std::string value;
  // nullopt means the text is not a plain decimal number that fits in 64 bits.
  std::optional<std::uint64_t> total;
};

class ContentLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ContentLength, ReadsOnlyPlainDecimalNumbers) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_content_length(c.value), c.total) << c.value;
}

// Accepted values are decimal digits with at most one leading plus, leading zeros allowed, up to
// UINT64_MAX. Rejected values include one past UINT64_MAX, any minus sign even on zero, exponents,
// decimal points and empty text. A lone or doubled plus, leading, trailing or inner whitespace, an
// embedded NUL, a hex prefix, a multi-byte sequence and a comma are rejected too.
INSTANTIATE_TEST_SUITE_P(
    Manifest, ContentLength,
    ::testing::Values(LengthCase{"12", 12}, LengthCase{"+12", 12}, LengthCase{"0", 0}, LengthCase{"007", 7},
                      LengthCase{"18446744073709551615", UINT64_MAX}, LengthCase{"+18446744073709551615", UINT64_MAX},
                      LengthCase{"18446744073709551616", std::nullopt},
                      LengthCase{"99999999999999999999999", std::nullopt}, LengthCase{"-1", std::nullopt},
                      LengthCase{"-0", std::nullopt}, LengthCase{"1e3", std::nullopt}, LengthCase{"1.0", std::nullopt},
                      LengthCase{"", std::nullopt}, LengthCase{"+", std::nullopt}, LengthCase{"++1", std::nullopt},
                      LengthCase{" 12", std::nullopt}, LengthCase{"12 ", std::nullopt},
                      LengthCase{"1\t2", std::nullopt}, LengthCase{std::string("1\0", 2), std::nullopt},
                      LengthCase{"0x10", std::nullopt}, LengthCase{"\xd9\xa1\xd9\xa2", std::nullopt},
                      LengthCase{"12,13", std::nullopt}));

}  // namespace
}  // namespace korvel
