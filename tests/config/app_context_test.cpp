/*
 * Tests what build_app_context produces from empty Assets: the plugin settings JSON, the
 * configuration record and product info, the generated window icon, and the user agent and service
 * URLs derived from the version. The second half checks SemVer precedence. A prerelease ranks
 * below its release, numeric identifiers compare as numbers and below alphanumeric ones, and a
 * longer identifier list ranks above its prefix. Malformed text is rejected.
 */
#include "config/app_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvel {
namespace {

TEST(AppContext, PluginSettingsHoldOnlyUrlSchemeAndUpdaterInOrder) {
  AppContext context = build_app_context(Assets{});
  const auto& settings = context.config.plugin_settings;

  // Built from service_authority() when the test runs, so the test does not depend on which
  // authority is configured.
  std::string expected_endpoint = "https://app." + std::string(service_authority()) + "/companion-app/update";
  auto expected = nlohmann::ordered_json::parse(R"({
    "deep-link": {"desktop": {"schemes": ["korvel-companion"]}},
    "updater": {
      "_endpoints_note": "Overridden at runtime by updater using KORVEL_AUTHORITY; kept here so the plugin initializes.",
      "endpoints": [")" + expected_endpoint + R"("],
      "pubkey": ")" + std::string(update_public_key()) + R"(",
      "windows": {"installMode": "passive"}
    }
  })");
  // dump() keeps key order, so this also checks the order of the updater's keys.
  EXPECT_EQ(settings.dump(), expected.dump());
  // Only the key's length is fixed here; its content is taken from update_public_key() above.
  EXPECT_EQ(update_public_key().size(), 152u);
}

TEST(AppContext, ConfigurationRecordAndProductInfo) {
  AppContext context = build_app_context(Assets{});
  EXPECT_EQ(context.config.product_name, "Korvel Companion");
  EXPECT_EQ(context.config.identifier, "com.korvel.companion");
  // The config record leaves version unset and lists no windows; the version lives in product_info
  // below.
  EXPECT_FALSE(context.config.version.has_value());
  EXPECT_TRUE(context.config.windows.empty());
  EXPECT_EQ(context.config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));

  const ProductInfo& info = context.product_info;
  EXPECT_EQ(info.name, "Korvel Companion");
  // The two empty strings mean no prerelease and no build part, which is why to_string gives plain
  // "1.2.1".
  EXPECT_EQ(info.version, (SemVer{1, 2, 1, "", ""}));
  EXPECT_EQ(info.version.to_string(), "1.2.1");
  EXPECT_EQ(info.package_name, "korvel-companion");
  EXPECT_EQ(info.authors, "");
  EXPECT_EQ(info.description, "");

  EXPECT_FALSE(context.app_icon.has_value());
  EXPECT_FALSE(context.tray_icon.has_value());
  EXPECT_FALSE(context.global_api_scripts.has_value());
}

TEST(AppContext, DefaultWindowIconIsAnOpaqueRoundedSquare) {
  AppContext context = build_app_context(Assets{});
  ASSERT_TRUE(context.default_window_icon.has_value());
  const RgbaIcon& icon = *context.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixels are 4 bytes of RGBA in row-major order, so the alpha of (x, y) sits at (y*32 + x)*4 +
  // 3. The buffer is 32×32×4 = 4096 bytes.
  auto alpha = [&](int x, int y) { return icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
  EXPECT_EQ(alpha(0, 0), 0) << "corners are rounded off";
  EXPECT_EQ(alpha(16, 16), 0xFF);
  EXPECT_TRUE(std::any_of(icon.rgba.begin(), icon.rgba.end(), [](auto b) { return b == 0xFF; }));
}

TEST(AppContext, VersionFeedsUserAgentAndServiceUrls) {
  EXPECT_EQ(product_version(), "1.2.1");
  EXPECT_EQ(user_agent(), "Korvel-Companion/1.2.1");
  // The path is appended directly after the host, so it must start with '/'.
  EXPECT_EQ(service_url("/companion-app-auth"), "https://app." + std::string(service_authority()) + "/companion-app-auth");
}

struct SemVerOrderCase {
  const char* lower;
  const char* higher;
};

class SemVerOrder : public ::testing::TestWithParam<SemVerOrderCase> {};

// Both < and > are checked, since they could disagree if implemented separately. The build case
// expects 1.2.1+build.5 to rank above plain 1.2.1.
TEST_P(SemVerOrder, RanksInReleaseOrder) {
  auto lower = SemVer::parse(GetParam().lower);
  auto higher = SemVer::parse(GetParam().higher);
  ASSERT_TRUE(lower && higher);
  EXPECT_LT(*lower, *higher);
  EXPECT_GT(*higher, *lower);
}

INSTANTIATE_TEST_SUITE_P(Table, SemVerOrder,
                         ::testing::Values(SemVerOrderCase{"1.2.1", "1.2.2"}, SemVerOrderCase{"1.2.1-beta", "1.2.1"},
                                         SemVerOrderCase{"1.9.0", "1.10.0"},
                                         SemVerOrderCase{"1.0.0-alpha", "1.0.0-alpha.1"},
                                         SemVerOrderCase{"1.0.0-2", "1.0.0-10"},
                                         SemVerOrderCase{"1.0.0-rc.1", "1.0.0-rc.alpha"},
                                         SemVerOrderCase{"1.2.1", "1.2.1+build.5"}));

// Rejected inputs are: missing or extra numeric parts; leading zeros in a number or a numeric
// prerelease identifier; an empty prerelease, build or identifier; and a leading space or 'v'.
TEST(SemVer, RejectsMalformedText) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3+", " 1.2.3",
                           "v1.2.3", "1.2.3-01"}) {
    EXPECT_FALSE(SemVer::parse(text).has_value()) << text;
  }
  // Build metadata is kept and written back by to_string.
  auto v = SemVer::parse("2.0.0-rc.1+sha.abc");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_string(), "2.0.0-rc.1+sha.abc");
}

}  // namespace
}  // namespace korvel
