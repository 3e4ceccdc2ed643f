/*
 * Decides which host operations each window's pages may call. A fixed table of permission
 * manifests lists each module's operations and its default set. The application capability names
 * permissions such as "core:window:default" or "dialog:allow-open", and the window label patterns
 * they apply to. ShellAccessControl::resolve expands these into an allow list keyed by operation
 * ids. check then matches a window or webview label against the grants, using '*' wildcards. The
 * resolved control is built once and cached; when resolution fails, a default-constructed control
 * is returned instead.
 */
#include "host/capabilities.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace mivora::host {

// Builds kPluginCommandPrefix followed by module, '|' and operation; parse_shell_operation splits
// it back apart.
std::string shell_operation_id(std::string_view module, std::string_view operation) {
    return fmt::format("{}{}|{}", kPluginCommandPrefix, module, operation);
}

// Splits at the first '|', so the operation part may itself contain '|'. A missing prefix, an
// empty module or an empty operation yields nullopt. The returned views point into name.
std::optional<ShellOperationName> parse_shell_operation(std::string_view name) {
    if (!name.starts_with(kPluginCommandPrefix)) return std::nullopt;
    name.remove_prefix(kPluginCommandPrefix.size());
    const auto bar = name.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
    return ShellOperationName{name.substr(0, bar), name.substr(bar + 1)};
}

// '*' matches any run of characters, including none, and every other character matches only
// itself. "project:*" against "project:42" matches the literal part, records the star, lets the
// star absorb "42", and succeeds. On a mismatch, the last star absorbs one more label character
// and matching resumes after it. For "a*b" on "axb", 'b' fails against 'x', the star takes 'x',
// and 'b' then matches. An empty label matches only an empty or all-star pattern.
bool label_pattern_matches(std::string_view pattern, std::string_view label) {
    // Greedy matching with one backtracking point: the last "*" seen.
    std::size_t p = 0, l = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool UrlScope::admits(std::string_view url) const {
    auto matches = [&](const std::string& pattern) { return label_pattern_matches(pattern, url); };
    if (std::any_of(deny.begin(), deny.end(), matches)) return false;
    return std::any_of(allow.begin(), allow.end(), matches);
}

std::string shell_operation_refused(std::string_view operation, std::string_view window_label) {
    return fmt::format("{} is not allowed for the window \"{}\"", operation, window_label);
}

// First checks that each manifest's default set names only that manifest's own operations. Each
// permission is then split at its last ':' into a prefix and a name. "core:window:allow-set-focus"
// gives the prefix "core:window" and the name "allow-set-focus", which maps to the operation
// "set_focus". A permission with no ':' has an empty prefix. Any unknown prefix or name fails the
// whole resolution.
Result<ShellAccessControl> ShellAccessControl::resolve(const WindowCapability& capability,
                                                       std::span<const PermissionManifest> manifests,
                                                       std::map<std::string, UrlScope, std::less<>> module_scopes) {
    ShellAccessControl resolved;
    resolved.scopes_ = std::move(module_scopes);
    for (const auto& manifest : manifests) {
        for (const auto& op : manifest.default_set)
            if (std::find(manifest.operations.begin(), manifest.operations.end(), op) == manifest.operations.end())
                return fail(fmt::format("the default permissions of {} name an unknown operation {}", manifest.prefix, op));
    }
    for (const auto& permission : capability.permissions) {
        const auto colon = permission.rfind(':');
        const std::string_view prefix = std::string_view(permission).substr(0, colon == std::string::npos ? 0 : colon);
        const std::string_view name =
            colon == std::string::npos ? std::string_view(permission) : std::string_view(permission).substr(colon + 1);
        auto manifest = std::find_if(manifests.begin(), manifests.end(), [&](const auto& m) { return m.prefix == prefix; });
        if (manifest == manifests.end())
            return fail(fmt::format("capability {} names an unknown permission {}", capability.identifier, permission));
        std::vector<std::string> operations;
        if (name == "default") {
            operations = manifest->default_set;
        } else if (name.starts_with("allow-")) {
            // Dropping the six characters of "allow-" and turning '-' into '_' matches the
            // manifest's spelling of the operation.
            std::string op(name.substr(6));
            std::replace(op.begin(), op.end(), '-', '_');
            if (std::find(manifest->operations.begin(), manifest->operations.end(), op) == manifest->operations.end())
                return fail(fmt::format("capability {} names an unknown permission {}", capability.identifier, permission));
            operations.push_back(std::move(op));
        } else {
            return fail(fmt::format("capability {} names an unknown permission {}", capability.identifier, permission));
        }
        // Each operation gets a grant that carries the capability's window and webview patterns
        // and its origin kind. A permission that repeats adds a second, identical grant.
        for (const auto& op : operations) {
            resolved.allow_list_[shell_operation_id(manifest->module, op)].push_back(
                ShellCommandGrant{capability.windows, capability.webviews,
                                  capability.local ? OriginKind::Local : OriginKind::Remote, std::nullopt});
        }
    }
    return resolved;
}

// Allows the call when some grant for the operation has the same origin and either a window
// pattern matches window_label, or a webview pattern matches a non-empty webview_label. Otherwise
// the refusal names the operation and the window.
Unit ShellAccessControl::check(std::string_view operation, std::string_view window_label,
                               std::string_view webview_label, OriginKind origin) const {
    if (auto it = allow_list_.find(operation); it != allow_list_.end()) {
        for (const auto& grant : it->second) {
            if (grant.origin != origin) continue;
            // matches(label) returns a predicate that tests one pattern against that label.
            auto matches = [](std::string_view label) {
                return [label](const std::string& pattern) { return label_pattern_matches(pattern, label); };
            };
            if (std::any_of(grant.windows.begin(), grant.windows.end(), matches(window_label))) return {};
            if (!webview_label.empty() &&
                std::any_of(grant.webviews.begin(), grant.webviews.end(), matches(webview_label)))
                return {};
        }
    }
    return fail(shell_operation_refused(operation, window_label));
}

// Returns nullptr for a module with no URL scope. Otherwise the pointer refers into scopes_ and
// lives as long as this control.
const UrlScope* ShellAccessControl::scope(std::string_view module) const {
    auto it = scopes_.find(module);
    return it == scopes_.end() ? nullptr : &it->second;
}

// A null control refuses every operation. Otherwise check receives only the operation and the
// window label, leaving its other parameters at their defaults.
Unit admit_shell_operation(const ShellAccessControl* access, std::string_view operation, std::string_view window_label) {
    if (!access) return fail(shell_operation_refused(operation, window_label));
    return access->check(operation, window_label);
}

// ---- The host's manifests and the application's capability -------------------------------------

namespace {

// Concatenates the parts in order and keeps any duplicates.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Each entry reads as prefix, module, all operations, then default set. resolve checks each
// default against that entry's operations, so a default that is not also listed there fails
// resolution. global-shortcut has an empty default set, so "global-shortcut:default" grants
// nothing.
std::vector<PermissionManifest> make_shell_manifests() {
    const std::vector<std::string> app_defaults = {"version",          "name",           "identifier",
                                                   "bundle_type",      "shell_version",  "register_listener",
                                                   "remove_listener",  "supports_multiple_windows"};
    const std::vector<std::string> event_defaults = {"listen", "unlisten", "emit", "emit_to"};
    const std::vector<std::string> image_defaults = {"new", "from_bytes", "from_path", "rgba", "size"};
    const std::vector<std::string> menu_defaults = {
        "new",          "append",           "prepend",         "insert",           "remove",
        "remove_at",    "items",            "get",             "popup",            "create_default",
        "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu", "set_as_help_menu", "text",
        "set_text",     "is_enabled",       "set_enabled",     "is_checked",       "set_checked",
        "set_accelerator", "set_icon"};
    const std::vector<std::string> path_defaults = {"resolve_directory", "resolve", "normalize", "join",
                                                    "dirname",           "extname", "basename",  "is_absolute"};
    const std::vector<std::string> tray_defaults = {
        "new",       "get_by_id",   "remove_by_id",         "set_icon",
        "set_menu",  "set_tooltip", "set_title",            "set_visible",
        "set_icon_as_template", "set_icon_temp_dir", "set_show_menu_on_left_click", "set_show_menu_on_right_click"};
    const std::vector<std::string> webview_defaults = {"get_all_webviews", "webview_position", "webview_size",
                                                       "internal_toggle_devtools"};
    const std::vector<std::string> window_defaults = {
        "get_all_windows", "scale_factor",     "inner_position",   "outer_position",   "inner_size",
        "outer_size",      "is_fullscreen",    "is_minimized",     "is_maximized",     "is_focused",
        "is_decorated",    "is_resizable",     "is_maximizable",   "is_minimizable",   "is_closable",
        "is_visible",      "is_enabled",       "title",            "current_monitor",  "primary_monitor",
        "available_monitors", "monitor_from_point", "cursor_position", "theme",         "is_always_on_top",
        "activity_name",   "scene_identifier", "internal_toggle_maximize"};
    const std::vector<std::string> window_controls = {"close",    "destroy",   "maximize",       "minimize",
                                                      "set_focus", "set_title", "start_dragging", "toggle_maximize",
                                                      "unmaximize"};
    const std::vector<std::string> window_others = {
        "create",           "show",              "hide",             "center",
        "unminimize",       "set_size",          "set_min_size",     "set_max_size",
        "set_position",     "set_resizable",     "set_maximizable",  "set_minimizable",
        "set_closable",     "set_fullscreen",    "set_always_on_top", "set_always_on_bottom",
        "set_decorations",  "set_shadow",        "set_icon",         "set_skip_taskbar",
        "set_content_protected", "set_ignore_cursor_events", "set_enabled", "set_cursor_grab",
        "set_cursor_visible", "set_cursor_icon", "set_cursor_position", "start_resize_dragging",
        "request_user_attention", "set_progress_bar", "set_theme", "set_background_color"};
    const std::vector<std::string> webview_others = {"create_webview", "create_webview_window", "set_webview_size",
                                                     "set_webview_position", "set_webview_focus", "webview_close",
                                                     "set_webview_zoom", "reparent", "clear_all_browsing_data"};
    const std::vector<std::string> app_others = {"show", "hide", "set_theme", "default_window_icon"};

    const std::vector<std::string> notification_defaults = {
        "permission_state",  "is_permission_granted", "request_permission", "notify",
        "show",              "batch",                 "register_action_types", "register_listener",
        "remove_listener",   "cancel",                "get_pending",        "get_active",
        "remove_active",     "create_channel",        "delete_channel",     "list_channels"};

    return {
        {"core:app", "app", joined({app_defaults, app_others}), app_defaults},
        {"core:event", "event", event_defaults, event_defaults},
        {"core:image", "image", image_defaults, image_defaults},
        {"core:menu", "menu", menu_defaults, menu_defaults},
        {"core:path", "path", path_defaults, path_defaults},
        {"core:resources", "resources", {"close"}, {"close"}},
        {"core:tray", "tray", tray_defaults, tray_defaults},
        {"core:webview", "webview", joined({webview_defaults, webview_others}), webview_defaults},
        {"core:window", "window", joined({window_defaults, window_controls, window_others}), window_defaults},
        {"dialog", "dialog", {"message", "save", "open"}, {"message", "save", "open"}},
        {"global-shortcut", "global-shortcut", {"register", "register_all", "unregister", "unregister_all", "is_registered"}, {}},
        {"notification", "notification", notification_defaults, notification_defaults},
        {"opener", "opener", {"open_url", "reveal_item_in_dir", "open_path"}, {"open_url", "reveal_item_in_dir"}},
        {"updater", "updater", {"check", "download", "install", "download_and_install"},
         {"check", "download", "install", "download_and_install"}},
    };
}

// Grants local-origin access to the windows "launcher" and "main", any "project:" label, and the
// two voice windows. Beyond the defaults it adds the window controls listed, dialog's open and
// opener's open_path.
WindowCapability make_application_capability() {
    WindowCapability capability;
    capability.identifier = "default";
    capability.local = true;
    capability.windows = {"launcher", "main", "project:*", "voice-overlay", "voice-worker"};
    capability.permissions = {
        "core:app:default",
        "core:event:default",
        "core:image:default",
        "core:menu:default",
        "core:path:default",
        "core:resources:default",
        "core:tray:default",
        "core:webview:default",
        "core:window:default",
        "core:window:allow-close",
        "core:window:allow-destroy",
        "core:window:allow-maximize",
        "core:window:allow-minimize",
        "core:window:allow-set-focus",
        "core:window:allow-set-title",
        "core:window:allow-start-dragging",
        "core:window:allow-toggle-maximize",
        "core:window:allow-unmaximize",
        "dialog:default",
        "dialog:allow-open",
        "notification:default",
        "opener:default",
        "opener:allow-open-path",
        "updater:default",
    };
    return capability;
}

}  // namespace

// Built on the first call and kept for the whole run; the span refers to that static vector.
std::span<const PermissionManifest> shell_permission_manifests() {
    static const std::vector<PermissionManifest> manifests = make_shell_manifests();
    return manifests;
}

const WindowCapability& application_capability() {
    static const WindowCapability capability = make_application_capability();
    return capability;
}

// The opener may open mailto:, tel:, http and https URLs, and nothing is denied.
const UrlScope& opener_url_scope() {
    static const UrlScope scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
    return scope;
}

// Resolved once. A failure is cached as well, so every later call returns the same error.
Result<std::shared_ptr<const ShellAccessControl>> resolve_application_access_control() {
    static const Result<std::shared_ptr<const ShellAccessControl>> resolved =
        []() -> Result<std::shared_ptr<const ShellAccessControl>> {
        auto control = ShellAccessControl::resolve(application_capability(), shell_permission_manifests(),
                                                   {{"opener", opener_url_scope()}});
        if (!control) return fail(control.error());
        return std::make_shared<const ShellAccessControl>(std::move(*control));
    }();
    return resolved;
}

// When resolution failed, falls back to one shared default-constructed control, so callers always
// get a non-null pointer.
std::shared_ptr<const ShellAccessControl> application_access_control() {
    auto resolved = resolve_application_access_control();
    if (resolved) return *resolved;
    static const auto nothing = std::make_shared<const ShellAccessControl>();
    return nothing;
}

}  // namespace mivora::host
