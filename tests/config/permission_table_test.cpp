/*
 * Tests the permission table. It holds fifteen modules in byte order of their names, and each
 * command has exactly one allow- and one deny- permission whose identifier follows from the
 * command name. Default groups are checked for membership and fixed order. The grant model allows
 * a command only when it is granted and not denied. table() builds the table once for all tests,
 * and the grant test copies it first so the shared table keeps its empty grants. A last check
 * compares the table carried by build_app_context with a fresh build.
 */
#include "config/app_context.hpp"
#include "config/permission_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace korvel {
namespace {

// Expected size per module: distinct commands and default-group entries. The permission count is
// then 2 × commands.
struct ModuleCounts {
  const char* module;
  std::size_t commands;
  std::size_t default_size;
  bool default_is_whole;  // the default group lists every "allow-" permission of the module
};

// In byte order of the module names, as the table keeps them.
const ModuleCounts kModuleCounts[] = {
    {"autostart", 3, 3, true},       {"core", 0, 9, false},          {"core:app", 14, 7, false},
    {"core:event", 4, 4, true},      {"core:image", 5, 5, true},     {"core:menu", 22, 22, true},
    {"core:path", 8, 8, true},       {"core:resources", 1, 1, true}, {"core:tray", 11, 11, true},
    {"core:webview", 18, 4, false},  {"core:window", 76, 26, false}, {"deep-link", 4, 1, false},
    {"log", 1, 1, true},             {"notification", 16, 16, true}, {"updater", 4, 4, true},
};

// A function-local static, built on the first call and shared by every test in this binary.
const PermissionTable& table() {
  static const PermissionTable built = build_permission_table();
  return built;
}

// The one command a permission names, and whether it allows it.
struct Named {
  std::string command;
  bool allow;
};

// Precondition: one of the two lists is non-empty. A non-empty allow list marks an allow
// permission; otherwise the command is read from the deny list.
Named named_command(const CommandPermission& permission) {
  const bool allow = !permission.allowed_commands.empty();
  return {allow ? permission.allowed_commands.front() : permission.denied_commands.front(), allow};
}

// Each command appears in an allow and a deny permission, and the set collapses that pair to one
// entry. That is why commands come out as half the permissions.
std::set<std::string> commands_of(const ModulePermissions& module) {
  std::set<std::string> commands;
  for (const auto& [id, permission] : module.permissions) commands.insert(named_command(permission).command);
  return commands;
}

// Walks the map in order alongside kModuleCounts, so a missing or misplaced module fails at that
// position. 187 and 374 are the sums of the commands column and of twice it.
TEST(PermissionTable, HoldsFifteenModulesInNameOrderWithTheirCounts) {
  ASSERT_EQ(table().manifests.size(), std::size(kModuleCounts));
  std::size_t total_commands = 0;
  std::size_t total_permissions = 0;
  auto it = table().manifests.begin();
  for (const ModuleCounts& expected : kModuleCounts) {
    SCOPED_TRACE(expected.module);
    ASSERT_EQ(it->first, expected.module);
    const ModulePermissions& module = it->second;
    EXPECT_EQ(commands_of(module).size(), expected.commands);
    EXPECT_EQ(module.permissions.size(), 2 * expected.commands);
    EXPECT_EQ(module.default_group.permissions.size(), expected.default_size);
    total_commands += commands_of(module).size();
    total_permissions += module.permissions.size();
    ++it;
  }
  EXPECT_EQ(total_commands, 187u);
  EXPECT_EQ(total_permissions, 374u);
}

TEST(PermissionTable, EveryCommandHasExactlyOneAllowAndOneDenyPermission) {
  for (const auto& [name, module] : table().manifests) {
    SCOPED_TRACE(name);
    std::map<std::string, std::pair<int, int>> seen;  // command -> (allow, deny) permissions naming it
    for (const auto& [id, permission] : module.permissions) {
      SCOPED_TRACE(id);
      EXPECT_EQ(permission.identifier, id);
      // Exactly one command, in exactly one of the two lists.
      ASSERT_EQ(permission.allowed_commands.size() + permission.denied_commands.size(), 1u);
      Named named = named_command(permission);
      // The identifier must be allow-x or deny-x with underscores turned into hyphens, so no
      // identifier may contain '_'.
      EXPECT_EQ(id, named.allow ? allow_permission_id(named.command) : deny_permission_id(named.command));
      EXPECT_EQ(id.find('_'), std::string::npos);
      (named.allow ? seen[named.command].first : seen[named.command].second) += 1;

      // The builder sets none of the optional fields.
      EXPECT_FALSE(permission.version.has_value());
      EXPECT_FALSE(permission.description.has_value());
      EXPECT_FALSE(permission.scopes.has_value());
      EXPECT_FALSE(permission.platforms.has_value());
    }
    // Every command must be named by exactly one allow and one deny permission, so a missing or
    // duplicated permission shows as a count other than (1, 1).
    for (const auto& [command, counts] : seen) {
      EXPECT_EQ(counts, std::make_pair(1, 1)) << command;
    }
    EXPECT_TRUE(module.other_groups.empty());
    EXPECT_FALSE(module.global_scope_schema.has_value());
  }
}

TEST(PermissionTable, IdentifiersWriteUnderscoresAsHyphens) {
  EXPECT_EQ(allow_permission_id("download_and_install"), "allow-download-and-install");
  EXPECT_EQ(deny_permission_id("download_and_install"), "deny-download-and-install");
  EXPECT_EQ(allow_permission_id("log"), "allow-log");

  const auto& updater = table().manifests.at("updater").permissions;
  EXPECT_EQ(updater.at("allow-download-and-install").allowed_commands,
            std::vector<std::string>{"download_and_install"});
  EXPECT_EQ(updater.at("deny-download-and-install").denied_commands, std::vector<std::string>{"download_and_install"});
}

TEST(PermissionTable, DefaultGroupsListOnlyTheirOwnModulesAllowPermissions) {
  for (const ModuleCounts& expected : kModuleCounts) {
    const std::string name = expected.module;
    SCOPED_TRACE(name);
    const ModulePermissions& module = table().manifests.at(name);
    const PermissionGroup& group = module.default_group;
    EXPECT_EQ(group.identifier, "default");
    EXPECT_EQ(group.description, "");
    const std::set<std::string> entries(group.permissions.begin(), group.permissions.end());
    // Each default group must list each entry at most once.
    EXPECT_EQ(entries.size(), group.permissions.size()) << "an entry is listed twice";

    if (name == "core") {
      // The core group gathers the default groups of the other core modules.
      for (const std::string& entry : group.permissions) {
        ASSERT_TRUE(entry.starts_with("core:") && entry.ends_with(":default")) << entry;
        // Stripping the 8 characters of ":default" leaves the module name, so "core:path:default"
        // must name the core:path module.
        EXPECT_TRUE(table().manifests.contains(entry.substr(0, entry.size() - 8))) << entry;
      }
      continue;
    }
    std::set<std::string> allow_ids;
    for (const auto& [id, permission] : module.permissions) {
      if (!permission.allowed_commands.empty()) allow_ids.insert(id);
    }
    for (const std::string& entry : group.permissions) {
      EXPECT_TRUE(allow_ids.contains(entry)) << entry << " is not an allow permission of " << name;
    }
    // Modules marked whole list every allow permission. The others, such as core:window with 26 of
    // 76, list only a subset.
    if (expected.default_is_whole) {
      EXPECT_EQ(entries, allow_ids);
    }
  }
}

struct DefaultOrder {
  const char* module;
  std::vector<std::string> permissions;
};

class PermissionDefaultOrder : public ::testing::TestWithParam<DefaultOrder> {};

// Compares whole vectors, so both the membership and the order of the default group are fixed.
TEST_P(PermissionDefaultOrder, KeepsItsFixedOrder) {
  EXPECT_EQ(table().manifests.at(GetParam().module).default_group.permissions, GetParam().permissions);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PermissionDefaultOrder,
    ::testing::Values(
        DefaultOrder{"core",
                     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                      "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                      "core:tray:default"}},
        DefaultOrder{"core:app",
                     {"allow-version", "allow-name", "allow-korvel-shell-version", "allow-identifier",
                      "allow-bundle-type", "allow-register-listener", "allow-remove-listener"}},
        DefaultOrder{"core:webview",
                     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                      "allow-internal-toggle-devtools"}},
        DefaultOrder{"deep-link", {"allow-get-current"}},
        DefaultOrder{"autostart", {"allow-enable", "allow-disable", "allow-is-enabled"}},
        DefaultOrder{"core:path",
                     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
                      "allow-extname", "allow-basename", "allow-is-absolute"}},
        DefaultOrder{"updater", {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}}),
    [](const auto& info) {
      // gtest names allow only letters, digits and underscores, so ':' and '-' become '_', and
      // "core:app" gives core_app.
      std::string name = info.param.module;
      for (char& c : name) {
        if (c == ':' || c == '-') c = '_';
      }
      return name;
    });

// With empty grant sets, all 187 known commands are refused, as are an unknown command and a
// module absent from the table.
TEST(PermissionTable, GrantsNothingSoNoCommandIsAllowed) {
  const PermissionTable& t = table();
  EXPECT_TRUE(t.allowed_commands.empty());
  EXPECT_TRUE(t.denied_commands.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_TRUE(t.global_scopes.empty());
  EXPECT_FALSE(t.has_app_grants);
  std::size_t asked = 0;
  for (const auto& [name, module] : t.manifests) {
    for (const std::string& command : commands_of(module)) {
      EXPECT_FALSE(t.is_allowed(name, command)) << name << " " << command;
      ++asked;
    }
  }
  EXPECT_EQ(asked, 187u);
  EXPECT_FALSE(t.is_allowed("core:window", "no_such_command"));
  EXPECT_FALSE(t.is_allowed("single-instance", "anything"));
}

TEST(PermissionTable, AllowsOnlyAGrantedCommandThatIsNotAlsoDenied) {
  // A copy, so grants added here never reach the shared table other tests read.
  PermissionTable t = table();
  t.allowed_commands.insert({"updater", "check"});
  t.allowed_commands.insert({"updater", "install"});
  t.denied_commands.insert({"updater", "install"});
  EXPECT_TRUE(t.is_allowed("updater", "check"));
  EXPECT_FALSE(t.is_allowed("updater", "install")) << "a denial wins over a grant";
  EXPECT_FALSE(t.is_allowed("updater", "download"));
  // Grants are keyed by module and command together, so the same command name in another module
  // stays refused.
  EXPECT_FALSE(t.is_allowed("core:app", "check")) << "a grant is for its own module only";
}

TEST(PermissionTable, BuiltContextCarriesTheTable) {
  AppContext context = build_app_context(Assets{});
  EXPECT_EQ(context.permission_table.manifests.size(), 15u);
  // == compares the whole table, so the context must hold a table equal to a fresh build.
  EXPECT_TRUE(context.permission_table == table());
}

}  // namespace
}  // namespace korvel
