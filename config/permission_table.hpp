#pragma once
// The permission table of the shell's commands: for every command module of the shell and of its
// plug-ins, one "allow-" and one "deny-" permission per command and the module's default group,
// together with the grants the application makes. The application declares no capability, so it
// grants nothing; the table is carried in the built-in context all the same.

#include <compare>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Scope values are free-form per command; the application sets none.
struct CommandScopes {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  bool operator==(const CommandScopes&) const = default;
};

struct CommandPermission {
  std::optional<std::uint64_t> version;
  std::string identifier;  // "allow-<command>" or "deny-<command>", "_" written as "-"
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<CommandScopes> scopes;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
  bool operator==(const CommandPermission&) const = default;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  // Permission identifiers of the module, or "<module>:<group>" for another module's group.
  std::vector<std::string> permissions;
  bool operator==(const PermissionGroup&) const = default;
};

struct ModulePermissions {
  PermissionGroup default_group;
  std::map<std::string, CommandPermission> permissions;  // by identifier
  std::map<std::string, PermissionGroup> other_groups;
  std::optional<nlohmann::json> global_scope_schema;
  bool operator==(const ModulePermissions&) const = default;
};

struct CommandRef {
  std::string module;
  std::string command;
  auto operator<=>(const CommandRef&) const = default;
};

struct PermissionTable {
  std::map<std::string, ModulePermissions> manifests;  // by module name
  std::set<CommandRef> allowed_commands;
  std::set<CommandRef> denied_commands;
  std::map<CommandRef, CommandScopes> command_scopes;
  std::map<std::string, CommandScopes> global_scopes;  // by module name
  bool has_app_grants = false;
  bool operator==(const PermissionTable&) const = default;

  // Deny by default: a command is allowed only when granted and not denied.
  bool is_allowed(std::string_view module, std::string_view command) const;
};

// "allow-" / "deny-" followed by the command name with every "_" written as "-".
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);

// The full table with no grants; built once, into the context.
PermissionTable build_permission_table();

}  // namespace korvel
