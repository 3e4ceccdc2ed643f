/*
 * Lists, shows and deletes Claude hooks from the user settings file and, with a project open, from
 * the project's .claude/settings.json. Paths come from claude_hook_settings_path. Reading goes
 * through collect_claude_hook_infos, which turns the file's JSON into sorted HookInfo records.
 * Deletion does not use those records. It re-walks the raw JSON in the same order with the same id
 * rule to find the object to erase, then writes the file and removes the legacy disable backup.
 */
#include "agents/hook_catalog/claude_hook_catalog.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/agent_config/agent_config_paths.hpp"
#include "core/project_paths.hpp"
#include "core/utf8_text.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

// Where one hook object sits in a hooks file.
struct HookPosition {
    std::string event;
    std::size_t group = 0;
    std::size_t action = 0;
};

// The first hook in walk order (events by name, then groups, then hooks) whose id is `id`.
std::optional<HookPosition> find_hook_position(const json& hooks, std::string_view scope, std::string_view id) {
    // The skips below (non-array events, non-object groups, missing "hooks" arrays, non-string or
    // blank commands, non-string matchers read as empty) follow collect_hook_details. That is why
    // an id shown in a listing leads back to the same object here.
    std::vector<std::string> events;
    for (const auto& [event, groups] : hooks.items())
        if (groups.is_array()) events.push_back(event);
    // std::string ordering is byte order, the same order collect_hook_details sorts event names
    // by.
    std::sort(events.begin(), events.end());
    for (const auto& event : events) {
        const json& groups = hooks.at(event);
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const json& group = groups[g];
            if (!group.is_object()) continue;
            auto actions = group.find("hooks");
            if (actions == group.end() || !actions->is_array()) continue;
            std::string_view matcher;
            if (auto m = group.find("matcher"); m != group.end() && m->is_string())
                matcher = m->get_ref<const std::string&>();
            for (std::size_t a = 0; a < actions->size(); ++a) {
                const json& action = (*actions)[a];
                if (!action.is_object()) continue;
                auto command = action.find("command");
                if (command == action.end() || !command->is_string()) continue;
                // Trimmed the same way as the listed command, so the ids agree.
                const auto trimmed = trim_unicode_space(command->get_ref<const std::string&>());
                if (trimmed.empty()) continue;
                if (format_hook_id(scope, event, matcher, trimmed) == id) return HookPosition{event, g, a};
            }
        }
    }
    return std::nullopt;
}

// Removes the hook at `at`, then its group when empty, then its event when empty.
Unit remove_hook_at(json& root, const HookPosition& at) {
    // These checks repeat what find_hook_position already established, and each failure returns
    // before anything is erased.
    auto hooks = root.find("hooks");
    if (hooks == root.end() || !hooks->is_object()) return fail("Claude 配置中不存在 hooks 节点");
    auto groups = hooks->find(at.event);
    if (groups == hooks->end() || !groups->is_array()) return fail("Claude Hook 结构异常");
    if (at.group >= groups->size()) return fail("Claude Hook 条目不存在");
    json& group = (*groups)[at.group];
    auto actions = group.is_object() ? group.find("hooks") : group.end();
    if (!group.is_object() || actions == group.end() || !actions->is_array()) return fail("Claude Hook 动作结构异常");
    if (at.action >= actions->size()) return fail("Claude Hook 动作索引越界");
    // Erasing in this order lets a lone action take its group with it, and a lone group take its
    // event. The "hooks" object stays even when it becomes empty.
    actions->erase(at.action);
    if (actions->empty()) groups->erase(at.group);
    if (groups->empty()) hooks->erase(groups);
    return {};
}

}  // namespace

bool has_project(const std::optional<std::string>& project_path) {
    // Example: " " and an empty string both count as no project, the same as nullopt.
    return project_path && !trim_unicode_space(*project_path).empty();
}

Result<fs::path> claude_hook_settings_path(std::string_view scope, const std::optional<std::string>& project_path) {
    if (scope == "user") return claude_user_settings_path();
    if (scope == "workspace") {
        if (!has_project(project_path)) return fail(std::string(kNoProjectForWorkspaceHooksError));
        // The project path is canonicalized before the fixed suffix is appended.
        return canonicalize_simplified(*project_path) / ".claude" / "settings.json";
    }
    return fail(std::string(kInvalidHookScopeError));
}

Result<std::vector<HookInfo>> collect_claude_hook_infos(std::string_view scope, const fs::path& file) {
    auto root = read_json_config_file(file);
    if (!root) return fail(std::move(root.error()));
    auto hooks = collect_hook_details("claude", scope, file, *root);
    sort_hook_infos(hooks);
    return hooks;
}

Result<HookCatalog> list_claude_hooks(const std::optional<std::string>& project_path) {
    auto user_file = claude_hook_settings_path("user");
    if (!user_file) return fail(std::move(user_file.error()));
    std::optional<fs::path> workspace_file;
    // Both paths are resolved before either file is read, so a failing workspace path stops the
    // listing without any read.
    if (has_project(project_path)) {
        auto path = claude_hook_settings_path("workspace", project_path);
        if (!path) return fail(std::move(path.error()));
        workspace_file = std::move(*path);
    }

    HookCatalog catalog;
    auto user_hooks = collect_claude_hook_infos("user", *user_file);
    if (!user_hooks) return fail(std::move(user_hooks.error()));
    catalog.hooks = std::move(*user_hooks);
    if (workspace_file) {
        auto workspace_hooks = collect_claude_hook_infos("workspace", *workspace_file);
        if (!workspace_hooks) return fail(std::move(workspace_hooks.error()));
        // sort_hook_infos is stable, so between a user hook and a workspace hook with equal
        // lower-cased names, the user hook, appended first, stays first.
        std::move(workspace_hooks->begin(), workspace_hooks->end(), std::back_inserter(catalog.hooks));
        // Set only when a project is open; otherwise workspace_config_path keeps its default.
        catalog.workspace_config_path = display_path(*workspace_file);
    }
    sort_hook_infos(catalog.hooks);
    catalog.user_config_path = display_path(*user_file);
    return catalog;
}

Result<HookDetail> get_claude_hook_detail(const std::string& scope, const std::string& id,
                                          const std::optional<std::string>& project_path) {
    auto file = claude_hook_settings_path(scope, project_path);
    if (!file) return fail(std::move(file.error()));
    // Only the file for `scope` is read, so an id from the other scope is not found here.
    auto hooks = collect_claude_hook_infos(scope, *file);
    if (!hooks) return fail(std::move(hooks.error()));
    return find_hook_detail(*hooks, id);
}

Unit delete_claude_hook(const std::string& scope, const std::string& id, const std::optional<std::string>& project_path) {
    auto file = claude_hook_settings_path(scope, project_path);
    if (!file) return fail(std::move(file.error()));
    auto root = read_json_config_file(*file);
    if (!root) return fail(std::move(root.error()));
    // A non-object root has no "hooks", so it ends in the not-found failure below, and the file is
    // never rewritten.
    if (!root->is_object()) *root = json::object();

    std::optional<HookPosition> position;
    if (auto hooks = root->find("hooks"); hooks != root->end() && hooks->is_object())
        position = find_hook_position(*hooks, scope, id);
    if (!position) return fail("未找到要删除的 Hook");
    if (auto removed = remove_hook_at(*root, *position); !removed) return removed;

    if (auto written = write_json_config_file(*file, *root); !written) return written;
    // Runs only after the settings write has succeeded.
    return remove_legacy_hook_disable_backup(*file);
}

Unit remove_legacy_hook_disable_backup(const fs::path& settings_file) {
    // A bare file name has no parent path, and then nothing is removed.
    if (!settings_file.has_parent_path()) return {};
    const fs::path backup = settings_file.parent_path() / kLegacyHookDisableBackupName;
    struct stat st{};
    // lstat does not follow links, so a symlink with the backup's name, even a dangling one, is
    // found and the link itself is removed. A failing lstat, such as a missing file, counts as
    // success.
    if (::lstat(backup.c_str(), &st) != 0) return {};
    std::error_code ec;
    fs::remove(backup, ec);
    if (ec) return fail_with("清理旧版 Hook 停用备份失败: ", ec.message());
    return {};
}

}  // namespace mivora
