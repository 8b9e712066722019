/*
 * Expands a compact, hand-written list of command modules into the permission table's per-module
 * manifests. Each module's command names are split on blanks; every command gets an "allow-" and a
 * "deny-" permission keyed by its identifier, and the default group lists "allow-" identifiers, or
 * for "core" the "<module>:default" groups of the modules it gathers. build_permission_table fills
 * only the manifests: the grant sets stay empty, so is_allowed on a freshly built table returns
 * false for every command.
 */
#include "config/permission_table.hpp"

#include <array>

namespace korvel {
namespace {

// One command module as written down: its commands in name order, and its default group as the
// commands whose "allow-" permission it lists, in the group's order; names are separated by
// blanks. "core" alone has no commands: its default group names the core modules whose default
// groups it gathers. The single-instance plug-in has no commands, so it has no module here.
struct ModuleData {
  std::string_view name;
  std::string_view commands;
  std::string_view default_group;
  bool group_of_modules = false;
};

// The size must equal the entry count: more entries do not compile, fewer leave empty elements
// that build_permission_table would add as a module with an empty name. The default groups of
// core:webview and core:window list only some of their commands.
constexpr std::array<ModuleData, 15> kModules{{
    {"autostart", "disable enable is_enabled", "enable disable is_enabled"},
    {"core", "", "core:path core:event core:window core:webview core:app core:image core:resources core:menu core:tray",
     true},
    // korvel_shell_version reports the version of the shell itself.
    {"core:app",
     "app_hide app_show bundle_type default_window_icon fetch_data_store_identifiers identifier "
     "korvel_shell_version name register_listener remove_data_store remove_listener set_app_theme "
     "set_dock_visibility version",
     "version name korvel_shell_version identifier bundle_type register_listener remove_listener"},
    {"core:event", "emit emit_to listen unlisten", "listen unlisten emit emit_to"},
    {"core:image", "from_bytes from_path new rgba size", "new from_bytes from_path rgba size"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
     "new append prepend insert remove remove_at items get popup create_default set_as_app_menu "
     "set_as_window_menu text set_text is_enabled set_enabled set_accelerator set_as_windows_menu_for_nsapp "
     "set_as_help_menu_for_nsapp is_checked set_checked set_icon"},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
     "resolve_directory resolve normalize join dirname extname basename is_absolute"},
    {"core:resources", "close", "close"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_menu set_show_menu_on_left_click "
     "set_temp_dir_path set_title set_tooltip set_visible",
     "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path "
     "set_icon_as_template set_show_menu_on_left_click"},
    {"core:webview",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews internal_toggle_devtools "
     "print reparent set_webview_auto_resize set_webview_background_color set_webview_focus "
     "set_webview_position set_webview_size set_webview_zoom webview_close webview_hide webview_position "
     "webview_show webview_size",
     "get_all_webviews webview_position webview_size internal_toggle_devtools"},
    {"core:window",
     "available_monitors center close create current_monitor cursor_position destroy get_all_windows hide "
     "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated "
     "is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
     "is_resizable is_visible maximize minimize monitor_from_point outer_position outer_size "
     "primary_monitor request_user_attention scale_factor set_always_on_bottom set_always_on_top "
     "set_background_color set_badge_count set_badge_label set_closable set_content_protected "
     "set_cursor_grab set_cursor_icon set_cursor_position set_cursor_visible set_decorations set_effects "
     "set_enabled set_focus set_focusable set_fullscreen set_icon set_ignore_cursor_events set_max_size "
     "set_maximizable set_min_size set_minimizable set_overlay_icon set_position set_progress_bar "
     "set_resizable set_shadow set_simple_fullscreen set_size set_size_constraints set_skip_taskbar "
     "set_theme set_title set_title_bar_style set_visible_on_all_workspaces show start_dragging "
     "start_resize_dragging theme title toggle_maximize unmaximize unminimize",
     "get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen "
     "is_minimized is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable "
     "is_closable is_visible is_enabled title current_monitor primary_monitor monitor_from_point "
     "available_monitors cursor_position theme is_always_on_top internal_toggle_maximize"},
    {"deep-link", "get_current is_registered register unregister", "get_current"},
    {"log", "log", "log"},
    {"notification",
     "batch cancel check_permissions create_channel delete_channel get_active get_pending "
     "is_permission_granted list_channels notify permission_state register_action_types register_listener "
     "remove_active request_permission show",
     "is_permission_granted request_permission notify register_action_types register_listener cancel "
     "get_pending remove_active get_active check_permissions show batch list_channels delete_channel "
     "create_channel permission_state"},
    {"updater", "check download download_and_install install", "check download install download_and_install"},
}};

// Splits on single blanks; end != 0 drops the empty words from leading or doubled blanks. "a  b"
// yields "a" then "b"; empty text yields nothing, which is how "core" gets no commands.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find(' ');
    if (end != 0) out.push_back(text.substr(0, end));
    // substr(0, npos) above already took the last word whole, so stopping here is all that
    // remains.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// With prefix "allow-", "is_enabled" becomes "allow-is-enabled".
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

CommandPermission command_permission(std::string identifier, std::string_view command, bool allow) {
  CommandPermission permission;
  permission.identifier = std::move(identifier);
  (allow ? permission.allowed_commands : permission.denied_commands).emplace_back(command);
  return permission;
}

ModulePermissions expand(const ModuleData& data) {
  ModulePermissions module;
  module.default_group.identifier = "default";
  for (std::string_view command : words(data.commands)) {
    std::string allow = allow_permission_id(command);
    std::string deny = deny_permission_id(command);
    // emplace does not overwrite, so a command listed twice keeps its first pair of permissions.
    module.permissions.emplace(allow, command_permission(allow, command, true));
    module.permissions.emplace(deny, command_permission(deny, command, false));
  }
  // Group entries are not checked against the command list; "enable" becomes "allow-enable", and
  // for "core" the entry "core:path" becomes "core:path:default".
  for (std::string_view entry : words(data.default_group)) {
    module.default_group.permissions.push_back(data.group_of_modules ? std::string(entry) + ":default"
                                                                     : allow_permission_id(entry));
  }
  return module;
}

}  // namespace

std::string allow_permission_id(std::string_view command) { return permission_id("allow-", command); }
std::string deny_permission_id(std::string_view command) { return permission_id("deny-", command); }

bool PermissionTable::is_allowed(std::string_view module, std::string_view command) const {
  // The sets compare whole CommandRef values, so the lookup key has to be built as owned strings.
  CommandRef ref{std::string(module), std::string(command)};
  // A command present in both sets is refused: a deny outweighs a grant.
  return allowed_commands.contains(ref) && !denied_commands.contains(ref);
}

PermissionTable build_permission_table() {
  PermissionTable table;
  // Keyed by module name; a repeated name would keep its first manifest.
  for (const ModuleData& data : kModules) table.manifests.emplace(data.name, expand(data));
  return table;
}

}  // namespace korvel
