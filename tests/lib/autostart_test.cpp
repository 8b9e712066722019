/*
 * Tests the auto-start setup, which writes a quoted launch command under the Run key and an enable
 * mark under StartupApproved. The first two tests use the real per-user registry. ScriptedRegistry
 * drives the two failure paths, and its maps show which writes were made.
 */
#include "lib/autostart.hpp"

#include <gtest/gtest.h>

#include <map>

namespace korvel {
namespace {

TEST(Autostart, RunValueQuotesThePathAndKeepsTheTrailingBlank) {
  // The path is wrapped in double quotes so its spaces stay inside one argument, and one blank
  // follows the closing quote.
  EXPECT_EQ(autostart_command("C:\\Program Files\\Korvel Companion\\korvel-companion.exe"),
            "\"C:\\Program Files\\Korvel Companion\\korvel-companion.exe\" ");
  auto mark = startup_approved_enabled();
  // The mark must match this fixed 12-byte value byte for byte.
  EXPECT_EQ(std::vector<std::uint8_t>(mark.begin(), mark.end()),
            (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Under the test build's own value name: an installed copy's entry stays as it is.
TEST(Autostart, WritesBothValuesIntoTheUserRegistry) {
  EXPECT_EQ(kAutostartValueName, "Korvel Companion");
  EXPECT_NE(autostart_value_name(), kAutostartValueName);
  UserRegistry& registry = user_registry();
  ASSERT_TRUE(enable_autostart(registry, "C:\\Apps\\korvel-companion.exe").ok());
  EXPECT_EQ(registry.read_string(kRunKey, autostart_value_name()), "\"C:\\Apps\\korvel-companion.exe\" ");
  // Rewritten at every start.
  ASSERT_TRUE(enable_autostart(registry, "C:\\Other\\korvel-companion.exe").ok());
  // A second call with another path replaces the value instead of failing on the existing one.
  EXPECT_EQ(registry.read_string(kRunKey, autostart_value_name()), "\"C:\\Other\\korvel-companion.exe\" ");
}

// A registry whose Run key refuses writes, or that has no StartupApproved key.
class ScriptedRegistry final : public UserRegistry {
 public:
  bool refuse_run = false;
  bool approved_key_exists = true;
  std::map<std::string, std::string> strings;
  std::map<std::string, std::vector<std::uint8_t>> binaries;

  // The value name is ignored, so strings holds one entry per key written.
  Result<void, std::string> write_string(std::string_view key, std::string_view, std::string_view data) override {
    if (refuse_run) return fail(std::string("Access is denied. (os error 5)"));
    strings[std::string(key)] = data;
    return {};
  }
  Result<bool, std::string> write_binary_if_key_opens(std::string_view key, std::string_view,
                                                      const std::vector<std::uint8_t>& data) override {
    // A missing key is a false result, not an error, and enable_autostart counts it as success.
    if (!approved_key_exists) return false;
    binaries[std::string(key)] = data;
    return true;
  }
  std::optional<std::string> read_string(std::string_view, std::string_view) override { return std::nullopt; }
  std::optional<std::vector<std::uint8_t>> read_binary(std::string_view, std::string_view) override {
    return std::nullopt;
  }
};

TEST(Autostart, MissingStartupApprovedKeyIsSuccessAndRefusedRunKeyIsTheError) {
  ScriptedRegistry registry;
  registry.approved_key_exists = false;
  EXPECT_TRUE(enable_autostart(registry, "/opt/app").ok());
  EXPECT_EQ(registry.strings.size(), 1u);
  EXPECT_TRUE(registry.binaries.empty());

  ScriptedRegistry refusing;
  refusing.refuse_run = true;
  // The Run value is written first, and its error stops the call before StartupApproved is tried.
  auto result = enable_autostart(refusing, "/opt/app");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Access is denied. (os error 5)");
  EXPECT_TRUE(refusing.binaries.empty()) << "nothing after the failed Run value";
}

}  // namespace
}  // namespace korvel
