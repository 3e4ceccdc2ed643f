/*
 * Maintains the fixed set of default Claude hooks in the user's settings file. Each entry is one
 * group holding a single command that runs the hook script with its event name.
 * repair_claude_hooks drops legacy hooks, writes the script, appends only the entries whose id is
 * not already listed, and writes the settings back. The status check compares listed hooks against
 * kDefaultEvents. The workspace migration first repairs the user file, then strips the managed
 * hooks (current and legacy script) from the project's settings. Presence is decided by the id
 * from format_hook_id, so the command spelling from claude_default_hook_command is what must
 * match.
 */
#include "agents/hook_catalog/claude_default_hooks.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/agent_config/agent_config_paths.hpp"
#include "agents/hook_catalog/claude_hook_catalog.hpp"
#include "agents/hook_install/agent_hook_entries.hpp"
#include "agents/hook_scripts/hook_scripts.hpp"
#include "core/shell_words.hpp"
#include "core/utf8_text.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

// Matched as a substring of a hook's command, both to drop legacy entries during repair and to
// count them as managed in the workspace migration.
constexpr std::string_view kLegacyClaudeHookScriptName = "bravelin-hook.cjs";

struct DefaultEvent {
    std::string_view event;
    std::string_view matcher;
};

// The tool events (PreToolUse, PostToolUse, PostToolUseFailure, PermissionDenied) get matcher "*".
// The rest get an empty matcher. The array order is the order in which missing entries are
// appended.
constexpr std::array<DefaultEvent, 14> kDefaultEvents{{
    {"SessionStart", ""},
    {"UserPromptSubmit", ""},
    {"PreToolUse", "*"},
    {"PermissionRequest", ""},
    {"PostToolUse", "*"},
    {"PostToolUseFailure", "*"},
    {"SubagentStart", ""},
    {"SubagentStop", ""},
    {"Stop", ""},
    {"StopFailure", ""},
    {"PermissionDenied", "*"},
    {"Elicitation", ""},
    {"ElicitationResult", ""},
    {"SessionEnd", ""},
}};

// Plain substring search anywhere in the command. A non-object hook, a missing command or a
// non-string command gives false.
bool command_contains(const json& hook, std::string_view needle) {
    if (!hook.is_object()) return false;
    auto command = hook.find("command");
    return command != hook.end() && command->is_string() &&
           command->get_ref<const std::string&>().find(needle) != std::string::npos;
}

// Events are compared after ASCII lower-casing, so "stop" in the file still counts for "Stop". The
// script name only has to appear somewhere in the command.
bool runs_default_script(const HookInfo& hook, std::string_view event) {
    return hook.enabled && lower_case_ascii(hook.event) == lower_case_ascii(event) &&
           hook.command.find(kClaudeHookScriptName) != std::string::npos;
}

// The member `key` of `object` as a value of the kind `is_kind` checks, made one (empty) when it
// is missing or of another kind.
template <class IsKind>
json& member_of_kind(json& object, const std::string& key, IsKind is_kind, json empty) {
    // operator[] inserts null for a missing key. Null fails the kind check, so a missing key and a
    // member of the wrong kind are both replaced by `empty`.
    json& member = object[key];
    if (!is_kind(member)) member = std::move(empty);
    return member;
}

// Drops the former product's hooks from every group that has some, then every group whose "hooks"
// is an empty array, emptied now or before (groups without a "hooks" array stay; Claude Code runs
// nothing for either kind).
void remove_legacy_hooks(json& root) {
    auto hooks = root.find("hooks");
    if (hooks == root.end() || !hooks->is_object()) return;
    // The predicate is true exactly for legacy hooks, so those are what remove_hooks_from_groups
    // drops. The event loop also covers non-array values, and it is left to the helper to deal
    // with those.
    for (auto& [event, groups] : hooks->items())
        remove_hooks_from_groups(groups, [](const json& hook) { return !is_not_legacy_claude_hook(hook); });
}

// The Claude hook script, written only when the file does not already hold it.
Unit ensure_claude_hook_script(const fs::path& script) {
    // The parent directory is created first; an existing directory is not an error for
    // create_directories.
    std::error_code ec;
    fs::create_directories(script.parent_path(), ec);
    if (ec) return fail_with("创建 hook 目录失败: ", ec.message());
    auto written = write_text_if_changed(script, claude_hook_script_text());
    if (!written) {
        // The helper names the file; this step's message is about the script.
        std::string cause = std::move(written.error());
        // This rebuilds the prefix the write helper puts on its own message. For example, a cause
        // of that prefix followed by "Permission denied" becomes "Permission denied" under the
        // script-specific heading. A cause without that prefix is kept whole.
        const std::string named = "写入 " + script.string() + " 失败: ";
        if (cause.starts_with(named)) cause.erase(0, named.size());
        return fail_with("写入 hook 脚本失败: ", cause);
    }
    return {};
}

// For each default entry, the id is built the same way collect_hook_details builds ids. The entry
// is skipped when any hook already listed from `root` has that id.
void append_missing_defaults(json& root, const fs::path& file, const fs::path& script) {
    for (const auto& entry : default_claude_hook_entries(script)) {
        const std::string id = format_hook_id("user", entry.event, entry.matcher, entry.command);
        // This is recomputed on every pass so the check sees groups appended by earlier passes. It
        // is also why `file` is needed: collect_hook_details takes it for the records' path and
        // timestamp.
        const auto present = collect_hook_details("claude", "user", file, root);
        if (std::any_of(present.begin(), present.end(), [&](const HookInfo& hook) { return hook.id == id; })) continue;
        // "hooks" is forced to an object and the event to an array only when an entry is actually
        // appended. The new group then goes after any groups the user already has.
        json& hooks = member_of_kind(root, "hooks", [](const json& v) { return v.is_object(); }, json::object());
        json& groups = member_of_kind(hooks, entry.event, [](const json& v) { return v.is_array(); }, json::array());
        groups.push_back(json{{"matcher", entry.matcher},
                              {"hooks", json::array({json{{"type", "command"},
                                                          {"command", entry.command},
                                                          {"timeout", entry.timeout}}})}});
    }
}

// Drops Mivora's hooks (and the former product's) from every group, then the groups left without
// hooks and the events left without groups; what is not in the layout stays. The count removed.
std::int64_t remove_managed_hooks(json& hooks) {
    // Example: an event whose groups are [{hooks:[managed, other]}, {hooks:[managed]}] leaves one
    // group holding [other] and adds 2 to the count. Non-array events and groups without a "hooks"
    // array are kept untouched.
    std::int64_t removed = 0;
    std::vector<std::string> emptied_events;
    for (auto& [event, groups] : hooks.items()) {
        if (!groups.is_array()) continue;
        json kept_groups = json::array();
        for (auto& group : groups) {
            // Looking up "hooks" is only valid on an object, so non-objects take group.end() and
            // go down the keep-as-is path below.
            auto actions = group.is_object() ? group.find("hooks") : group.end();
            if (!group.is_object() || actions == group.end() || !actions->is_array()) {
                kept_groups.push_back(std::move(group));
                continue;
            }
            json kept = json::array();
            for (auto& action : *actions) {
                if (is_managed_claude_hook(action)) ++removed;
                else kept.push_back(std::move(action));
            }
            // A group whose actions were all managed, or whose "hooks" array was already empty, is
            // dropped here.
            if (kept.empty()) continue;
            *actions = std::move(kept);
            kept_groups.push_back(std::move(group));
        }
        groups = std::move(kept_groups);
        // Event names are collected and erased after the loop, so the object being iterated by
        // items() is not changed mid-walk.
        if (groups.empty()) emptied_events.push_back(event);
    }
    for (const auto& event : emptied_events) hooks.erase(event);
    return removed;
}

}  // namespace

std::string claude_default_hook_command(const fs::path& script, std::string_view event) {
    // Example: the event "PostToolUseFailure" gives node, the quoted script path, then
    // "posttoolusefailure". The event is lower-cased, but the path is only quoted, never altered.
    return "node " + posix_double_quoted(script.native()) + " " + lower_case_ascii(event);
}

std::vector<ClaudeHookEntry> default_claude_hook_entries(const fs::path& script) {
    std::vector<ClaudeHookEntry> entries;
    entries.reserve(kDefaultEvents.size());
    // Each entry keeps the default timeout of 5 from ClaudeHookEntry.
    for (const auto& [event, matcher] : kDefaultEvents)
        entries.push_back(ClaudeHookEntry{std::string(event), std::string(matcher), claude_default_hook_command(script, event)});
    return entries;
}

Result<fs::path> claude_hook_script_path() {
    auto dir = agent_config_dir(AgentConfigLocation::ClaudeConfigDir);
    if (!dir) return fail(std::move(dir.error()));
    return *dir / "hooks" / kClaudeHookScriptName;
}

bool is_managed_claude_hook(const json& hook) {
    // Either script name counts, so the workspace migration also strips legacy entries.
    return command_contains(hook, kClaudeHookScriptName) || command_contains(hook, kLegacyClaudeHookScriptName);
}

bool is_not_legacy_claude_hook(const json& hook) { return !command_contains(hook, kLegacyClaudeHookScriptName); }

HookStatus claude_default_hook_status(const std::vector<HookInfo>& hooks, std::string config_path) {
    HookStatus status;
    status.config_path = std::move(config_path);
    // Each of the fourteen events needs at least one qualifying hook. A single missing one makes
    // configured false, whatever else is present.
    status.configured = std::all_of(kDefaultEvents.begin(), kDefaultEvents.end(), [&](const DefaultEvent& d) {
        return std::any_of(hooks.begin(), hooks.end(), [&](const HookInfo& hook) { return runs_default_script(hook, d.event); });
    });
    // The first match in the given order, which is the name-sorted order when the list comes from
    // collect_claude_hook_infos. With no match, hook_command stays empty.
    auto stop = std::find_if(hooks.begin(), hooks.end(), [](const HookInfo& hook) { return runs_default_script(hook, "Stop"); });
    if (stop != hooks.end()) status.hook_command = stop->command;
    return status;
}

Result<HookStatus> check_claude_hook_status() {
    auto file = claude_user_settings_path();
    if (!file) return fail(std::move(file.error()));
    auto hooks = collect_claude_hook_infos("user", *file);
    if (!hooks) return fail(std::move(hooks.error()));
    return claude_default_hook_status(*hooks, display_path(*file));
}

Result<HookStatus> configure_claude_hook() {
    // No project is passed, so the returned catalog holds only the user file's hooks. The filter
    // below keeps just the user-scope ones.
    auto catalog = repair_claude_hooks("user", std::nullopt);
    if (!catalog) return fail(std::move(catalog.error()));
    std::vector<HookInfo> user_hooks;
    std::copy_if(catalog->hooks.begin(), catalog->hooks.end(), std::back_inserter(user_hooks),
                 [](const HookInfo& hook) { return hook.scope == "user"; });
    return claude_default_hook_status(user_hooks, catalog->user_config_path);
}

Result<HookCatalog> repair_claude_hooks(const std::string& scope, const std::optional<std::string>& project_path) {
    // Every scope other than "user" is refused before any file is read.
    if (scope != "user") return fail(std::string(kUserScopeOnlyError));
    auto file = claude_user_settings_path();
    if (!file) return fail(std::move(file.error()));
    auto script = claude_hook_script_path();
    if (!script) return fail(std::move(script.error()));
    auto root = read_json_config_file(*file);
    if (!root) return fail(std::move(root.error()));
    // A settings root that is not an object (for example an array or a scalar) is replaced
    // wholesale by an empty object, and that is what gets written back.
    if (!root->is_object()) *root = json::object();

    remove_legacy_hooks(*root);
    // If the script cannot be written, the function returns before the settings are written, so
    // the settings file keeps its previous text.
    if (auto ensured = ensure_claude_hook_script(*script); !ensured) return fail(std::move(ensured.error()));
    append_missing_defaults(*root, *file, *script);

    // Written only when the text changes: Claude Code watches this file, and the repair runs at
    // every start of a Claude terminal.
    if (auto written = write_json_config_file(*file, *root); !written) return fail(std::move(written.error()));
    // The backup is only cleaned up after the settings write has succeeded.
    if (auto removed = remove_legacy_hook_disable_backup(*file); !removed) return fail(std::move(removed.error()));
    // project_path matters only here: with a project open, the returned catalog also lists that
    // project's hooks.
    return list_claude_hooks(project_path);
}

Result<WorkspaceHookMigrationResult> migrate_workspace_claude_hooks(const std::string& project_path) {
    // A blank or white-space-only path is refused before the user settings are touched.
    if (trim_unicode_space(project_path).empty()) return fail(std::string(kNoProjectToMigrateError));
    const std::optional<std::string> project(project_path);
    // A failure in the user repair stops the migration before the project file is read.
    if (auto repaired = repair_claude_hooks("user", project); !repaired) return fail(std::move(repaired.error()));

    auto file = claude_hook_settings_path("workspace", project);
    if (!file) return fail(std::move(file.error()));
    auto root = read_json_config_file(*file);
    if (!root) return fail(std::move(root.error()));

    std::int64_t removed = 0;
    // A project file that is missing, not an object, or has no "hooks" object counts as zero
    // removed.
    if (root->is_object())
        if (auto hooks = root->find("hooks"); hooks != root->end() && hooks->is_object()) removed = remove_managed_hooks(*hooks);

    // With nothing removed, neither the project file nor its backup is touched. The result then
    // reports 0 and the current catalog.
    if (removed > 0) {
        if (auto written = write_json_config_file(*file, *root); !written) return fail(std::move(written.error()));
        if (auto cleaned = remove_legacy_hook_disable_backup(*file); !cleaned) return fail(std::move(cleaned.error()));
    }
    auto catalog = list_claude_hooks(project);
    if (!catalog) return fail(std::move(catalog.error()));
    return WorkspaceHookMigrationResult{removed, std::move(*catalog)};
}

}  // namespace mivora
