/*
 * Finds, reads and lists each supported agent's hook configuration in a user scope and a workspace
 * scope. agent_hook_config_path checks the agent and scope and picks the file.
 * collect_agent_hook_infos reads that file and turns it into HookInfo records by one of three
 * routes: one synthetic record for the whole file, named definitions reshaped into the shared
 * hooks layout, or collect_hook_details directly. list_agent_hooks merges and sorts both scopes,
 * get_agent_hook_detail looks up one record by id, and repair_agent_hooks reinstalls the status
 * hook and then lists again.
 */
#include "agents/hook_catalog/agent_hook_catalog.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <system_error>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/agent_config/agent_config_paths.hpp"
#include "agents/hook_catalog/claude_default_hooks.hpp"
#include "agents/hook_catalog/claude_hook_catalog.hpp"
#include "agents/hook_install/agent_hook_install.hpp"
#include "core/project_paths.hpp"
#include "core/utf8_text.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

// The accepted agent names; parse_hook_agent matches them exactly, so case and surrounding spaces
// matter.
constexpr std::array<std::string_view, 6> kHookAgents = {"claude", "codex", "qoder", "antigravity", "opencode", "pi"};

// What each agent's view says when the project scope is asked for without a project.
std::string_view no_project_message(std::string_view agent) {
    if (agent == "claude") return kNoProjectForWorkspaceHooksError;
    if (agent == "codex") return "当前未打开项目，无法读取项目级 Codex Hook 配置";
    if (agent == "qoder") return "当前未打开项目，无法读取项目级 Qoder Hook 配置";
    if (agent == "antigravity") return "当前未打开项目，无法读取项目级 Antigravity Hook 配置";
    if (agent == "opencode") return "当前未打开项目，无法读取项目级 OpenCode Plugin 配置";
    // Any other name falls through to this message; callers reach it only after parse_hook_agent,
    // so it serves the last name in kHookAgents.
    return "当前未打开项目，无法读取项目级 Pi 扩展配置";
}

// A project that is missing, empty or blank is no project: its relative paths would point into
// whatever folder Mivora runs in.
std::optional<std::string> given_project(const std::optional<std::string>& project) {
    return has_project(project) ? project : std::nullopt;
}

// Uses the same fall-through as no_project_message: the final branch serves the last listed agent.
// A failed directory lookup passes its own error on.
Result<fs::path> user_hook_file(std::string_view agent) {
    if (agent == "claude") return claude_user_settings_path();
    if (agent == "codex") {
        auto home = agent_config_dir(AgentConfigLocation::CodexHome);
        if (!home) return fail(home.error());
        return *home / "hooks.json";
    }
    if (agent == "qoder") {
        auto home = qoder_cn_home_dir();
        if (!home) return fail(home.error());
        return *home / "settings.json";
    }
    if (agent == "antigravity") {
        auto dir = antigravity_hook_dir();
        // This lookup yields no error text of its own, so a fixed message is used.
        if (!dir) return fail("无法获取用户主目录");
        return *dir / "hooks.json";
    }
    if (agent == "opencode") {
        auto dir = agent_config_dir(AgentConfigLocation::OpenCodeConfigDir);
        if (!dir) return fail(dir.error());
        return *dir / "plugins" / "mivora-status.js";
    }
    auto dir = agent_config_dir(AgentConfigLocation::PiAgentDir);
    if (!dir) return fail(dir.error());
    return *dir / "extensions" / "mivora-agent-status.js";
}

// Builds the path only and reads no files; agent_hook_config_path passes a project that is already
// canonical.
fs::path workspace_hook_file(std::string_view agent, const fs::path& project) {
    if (agent == "claude") return project / ".claude" / "settings.json";
    if (agent == "codex") return project / ".codex" / "hooks.json";
    if (agent == "qoder") return project / ".qoder" / "settings.json";
    if (agent == "antigravity") return project / ".agents" / "hooks.json";
    if (agent == "opencode") return project / ".opencode" / "plugins" / "mivora-status.js";
    return project / ".pi" / "extensions" / "mivora-agent-status.js";
}

// The whole text of a file; none when nothing is there (a link that leads nowhere included).
Result<std::optional<std::string>> read_text_if_present(const fs::path& path) {
    std::error_code ec;
    // Gives none only when the check itself succeeded. If exists reports an error, such as a
    // permission error, the read below runs and reports it.
    if (!fs::exists(path, ec) && !ec) return std::optional<std::string>();
    auto text = read_config_file_bytes(path);
    if (!text) return fail(text.error());
    // The text travels to the page as a JSON string.
    if (find_utf8_error(*text)) return fail("the file is not valid UTF-8");
    return std::optional<std::string>(std::move(*text));
}

// OpenCode's plug-in and Pi's extension: one record for the whole file, the file's text as its raw
// configuration.
struct SyntheticHook {
    // Every view points at a string literal in the two constants below.
    std::string_view agent;
    std::string_view id_event;
    std::string_view name;
    std::string_view event;
    std::string_view matcher;
    std::string_view preview;
    // Unset for the extension, which has no timeout.
    std::optional<std::int64_t> timeout;
    // Prefix that fail_with joins to the read error.
    std::string_view read_failure;
};

constexpr SyntheticHook kOpenCodePlugin{"opencode",
                                        "plugin",
                                        "Mivora OpenCode Status Plugin",
                                        "plugin:event",
                                        "session.status | session.idle | permission.asked",
                                        "OpenCode plugin subscribes to session, permission, and error events",
                                        1200,
                                        "读取 OpenCode Plugin 失败: "};

constexpr SyntheticHook kPiExtension{"pi",
                                     "extension:event",
                                     "Pi Status Extension",
                                     "extension:event",
                                     "",
                                     "mivora-agent-status.js",
                                     std::nullopt,
                                     "读取 Pi 状态扩展失败: "};

// Gives no record when the file is absent and exactly one otherwise; the id comes from the scope,
// id_event and the shown path, with an empty matcher.
Result<std::vector<HookInfo>> collect_synthetic(const SyntheticHook& kind, std::string_view scope, const fs::path& file) {
    auto text = read_text_if_present(file);
    if (!text) return fail_with(kind.read_failure, text.error());
    if (!*text) return std::vector<HookInfo>{};
    const std::string shown = display_path(file);
    HookInfo info;
    info.agent = kind.agent;
    info.id = format_hook_id(scope, kind.id_event, "", shown);
    info.name = kind.name;
    info.scope = scope;
    info.event = kind.event;
    info.matcher = kind.matcher;
    info.command = shown;
    info.command_preview = kind.preview;
    info.timeout = kind.timeout;
    info.config_path = shown;
    info.updated_at = file_modified_ms(file);
    // The raw configuration is the file's text as a JSON string, not parsed JSON.
    info.raw_config = json(std::move(**text));
    return std::vector<HookInfo>{std::move(info)};
}

// Returns null for a non-object or a missing key, so callers can probe entries of any type.
const json* member(const json& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

// One Antigravity definition in the hooks layout that collect_hook_details walks: its event arrays,
// each entry a group; an entry that is a hook itself becomes a group of that one hook, under the
// entry's own matcher.
json definition_as_hooks_file(const json& definition) {
    json events = json::object();
    for (auto it = definition.begin(); it != definition.end(); ++it) {
        // Skips the switch and any member that is not an array. Example:
        // {"enabled":false,"pre":[{"command":"x","matcher":"m"}]} becomes
        // {"hooks":{"pre":[{"hooks":[{"command":"x","matcher":"m"}],"matcher":"m"}]}}.
        if (it.key() == "enabled" || !it->is_array()) continue;
        json groups = json::array();
        for (const json& entry : *it) {
            const json* hooks = member(entry, "hooks");
            // An entry that has a hooks array is already a group and is kept as it is.
            if (hooks && hooks->is_array()) {
                groups.push_back(entry);
                continue;
            }
            json group = {{"hooks", json::array({entry})}};
            // The matcher is copied to the wrapping group and also stays inside the wrapped hook.
            if (const json* matcher = member(entry, "matcher")) group["matcher"] = *matcher;
            groups.push_back(std::move(group));
        }
        events[it.key()] = std::move(groups);
    }
    return json{{"hooks", std::move(events)}};
}

// Antigravity's hooks.json: {definition name: {"enabled"?: bool, event: [entry…]}}, an entry being a
// hook object or a group {"matcher", "hooks": [hook…]}. Definitions in ascending name order; each
// record is named and identified with its definition and carries the definition's switch.
std::vector<HookInfo> collect_antigravity_definitions(std::string_view scope, const fs::path& file, const json& root) {
    std::vector<std::string> names;
    for (auto it = root.begin(); it != root.end(); ++it)
        if (it->is_object()) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    std::vector<HookInfo> hooks;
    for (const auto& group : names) {
        const json& definition = root[group];
        const json* switch_member = member(definition, "enabled");
        // A definition is on unless "enabled" is the boolean false; a missing or non-boolean
        // switch counts as on.
        const bool enabled = !(switch_member && switch_member->is_boolean() && !switch_member->get<bool>());
        for (HookInfo& info : collect_hook_details("antigravity", scope, file, definition_as_hooks_file(definition))) {
            // The definition name goes into the id with the event, so the same event and command
            // in two definitions get different ids.
            info.id = format_hook_id(scope, group + ":" + info.event, info.matcher, info.command);
            info.name = group + " · " + info.name;
            info.enabled = enabled;
            // The group and its switch are written into each record's raw configuration so that
            // they travel with it.
            info.raw_config["group"] = group;
            info.raw_config["enabled"] = enabled;
            hooks.push_back(std::move(info));
        }
    }
    return hooks;
}

}  // namespace

Result<std::string> parse_hook_agent(std::string_view agent) {
    if (std::find(kHookAgents.begin(), kHookAgents.end(), agent) == kHookAgents.end())
        return fail("该智能体不支持 Hook 设置");
    return std::string(agent);
}

Result<fs::path> agent_hook_config_path(std::string_view agent, std::string_view scope,
                                        const std::optional<std::string>& project_path) {
    auto known = parse_hook_agent(agent);
    if (!known) return fail(known.error());
    // The user scope ignores project_path.
    if (scope == "user") return user_hook_file(agent);
    // Only the two exact scope strings pass, and this is checked after the agent.
    if (scope != "workspace") return fail(std::string(kInvalidHookScopeError));
    const auto project = given_project(project_path);
    if (!project) return fail(std::string(no_project_message(agent)));
    // Canonicalising gives one path for the same project however it was written.
    return workspace_hook_file(agent, canonicalize_simplified(*project));
}

Result<std::vector<HookInfo>> collect_agent_hook_infos(std::string_view agent, std::string_view scope,
                                                       const std::optional<std::string>& project_path) {
    auto file = agent_hook_config_path(agent, scope, project_path);
    if (!file) return fail(file.error());
    // These two agents skip JSON parsing; their file is read as text.
    if (agent == "opencode") return collect_synthetic(kOpenCodePlugin, scope, *file);
    if (agent == "pi") return collect_synthetic(kPiExtension, scope, *file);
    auto root = read_json_config_file(*file);
    if (!root) return fail(root.error());
    if (agent == "antigravity") {
        // For this agent a root that is not an object is an error, while the other JSON agents
        // pass any root to collect_hook_details.
        if (!root->is_object()) return fail("Antigravity hooks.json 的根节点必须是对象");
        return collect_antigravity_definitions(scope, *file, *root);
    }
    return collect_hook_details(agent, scope, *file, *root);
}

// Resolves both paths before reading any hooks, so a path error fails the whole list. The
// workspace part is added only when a non-blank project was given.
Result<HookCatalog> list_agent_hooks(const std::string& agent, const std::optional<std::string>& project_path) {
    auto known = parse_hook_agent(agent);
    if (!known) return fail(known.error());
    const auto project = given_project(project_path);
    auto user_file = agent_hook_config_path(agent, "user", std::nullopt);
    if (!user_file) return fail(user_file.error());
    HookCatalog catalog;
    catalog.user_config_path = display_path(*user_file);
    if (project) {
        auto workspace_file = agent_hook_config_path(agent, "workspace", project);
        if (!workspace_file) return fail(workspace_file.error());
        catalog.workspace_config_path = display_path(*workspace_file);
    }
    auto user_hooks = collect_agent_hook_infos(agent, "user", std::nullopt);
    if (!user_hooks) return fail(user_hooks.error());
    catalog.hooks = std::move(*user_hooks);
    if (project) {
        auto workspace_hooks = collect_agent_hook_infos(agent, "workspace", project);
        if (!workspace_hooks) return fail(workspace_hooks.error());
        std::move(workspace_hooks->begin(), workspace_hooks->end(), std::back_inserter(catalog.hooks));
    }
    // Both scopes are sorted together after being joined.
    sort_hook_infos(catalog.hooks);
    return catalog;
}

Result<HookDetail> get_agent_hook_detail(const std::string& agent, const std::string& scope, const std::string& id,
                                         const std::optional<std::string>& project_path) {
    auto hooks = collect_agent_hook_infos(agent, scope, project_path);
    if (!hooks) return fail(hooks.error());
    // Reads only the requested scope and searches by the ids built while collecting.
    return find_hook_detail(*hooks, id);
}

Result<HookCatalog> repair_agent_hooks(const std::string& agent, const std::string& scope,
                                       const std::optional<std::string>& project_path) {
    auto known = parse_hook_agent(agent);
    if (!known) return fail(known.error());
    // Only the user scope is accepted, and this is checked before any agent-specific branch.
    if (scope != "user") return fail("Mivora 默认 Hook 只允许安装到全局用户配置");
    // This agent has its own repair path, which gets the scope and the checked project.
    if (agent == "claude") return repair_claude_hooks(scope, given_project(project_path));
    // What the installation reports is shown through the catalog; only its failure counts here.
    auto installed = install_agent_status_hook(agent);
    if (!installed) return fail(installed.error());
    // Listed after the install, so the catalog shows the rewritten file, plus the workspace scope
    // when a project is open.
    return list_agent_hooks(agent, project_path);
}

}  // namespace mivora
