#include "agents/hook_catalog/agent_hook_catalog.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <system_error>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/agent_config/agent_config_paths.hpp"
#include "agents/hook_catalog/claude_default_hooks.hpp"
#include "agents/hook_install/agent_hook_install.hpp"
#include "core/utf8_text.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kHookAgents = {"claude", "codex", "qoder", "antigravity", "opencode", "pi"};

// What each agent's view says when the project scope is asked for without a project.
std::string_view no_project_message(std::string_view agent) {
    if (agent == "claude") return "当前未打开项目，无法读取项目级 Claude Hook 配置";
    if (agent == "codex") return "当前未打开项目，无法读取项目级 Codex Hook 配置";
    if (agent == "qoder") return "当前未打开项目，无法读取项目级 Qoder Hook 配置";
    if (agent == "antigravity") return "当前未打开项目，无法读取项目级 Antigravity Hook 配置";
    if (agent == "opencode") return "当前未打开项目，无法读取项目级 OpenCode Plugin 配置";
    return "当前未打开项目，无法读取项目级 Pi 扩展配置";
}

// The project folder in its canonical form; a path that cannot be resolved is taken as given.
fs::path project_folder(const std::string& project) {
    std::error_code ec;
    fs::path resolved = fs::canonical(project, ec);
    return ec ? fs::path(project) : resolved;
}

// A project that is missing, empty or blank is no project: its relative paths would point into
// whatever folder Mivora runs in.
std::optional<std::string> given_project(const std::optional<std::string>& project) {
    if (!project || trim_unicode_space(*project).empty()) return std::nullopt;
    return project;
}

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
    std::string_view agent;
    std::string_view id_event;
    std::string_view name;
    std::string_view event;
    std::string_view matcher;
    std::string_view preview;
    std::optional<std::int64_t> timeout;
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
    info.raw_config = json(std::move(**text));
    return std::vector<HookInfo>{std::move(info)};
}

std::vector<std::string> sorted_member_names(const json& object) {
    std::vector<std::string> names;
    for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    return names;
}

const json* member(const json& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

// Antigravity's hooks.json: {definition name: {"enabled"?: bool, event: [entry…]}}, an entry being a
// hook object or a group {"matcher", "hooks": [hook…]}.
std::vector<HookInfo> collect_antigravity_definitions(std::string_view scope, const fs::path& file, const json& root) {
    std::vector<HookInfo> hooks;
    const std::string shown = display_path(file);
    const auto updated_at = file_modified_ms(file);
    for (const auto& group : sorted_member_names(root)) {
        const json& definition = root[group];
        if (!definition.is_object()) continue;
        const json* switch_member = member(definition, "enabled");
        const bool enabled = !(switch_member && switch_member->is_boolean() && !switch_member->get<bool>());
        for (const auto& event : sorted_member_names(definition)) {
            const json& entries = definition[event];
            if (event == "enabled" || !entries.is_array()) continue;
            std::size_t entry_ordinal = 0;
            for (const json& entry : entries) {
                ++entry_ordinal;
                const json* matcher_member = member(entry, "matcher");
                const std::string matcher =
                    matcher_member && matcher_member->is_string() ? matcher_member->get<std::string>() : "";
                const json* grouped = member(entry, "hooks");
                const json single = json::array({entry});
                const json& actions = grouped && grouped->is_array() ? *grouped : single;
                for (std::size_t position = 0; position < actions.size(); ++position) {
                    const json& action = actions[position];
                    const json* command_member = member(action, "command");
                    if (!command_member || !command_member->is_string()) continue;
                    const std::string command(trim_unicode_space(command_member->get_ref<const std::string&>()));
                    if (command.empty()) continue;
                    HookInfo info;
                    info.agent = "antigravity";
                    info.id = format_hook_id(scope, group + ":" + event, matcher, command);
                    info.name = group + " · " + hook_display_name(event, matcher, entry_ordinal + position);
                    info.enabled = enabled;
                    info.scope = scope;
                    info.event = event;
                    info.matcher = matcher;
                    info.command_preview = hook_command_preview(command);
                    info.command = command;
                    info.timeout = hook_timeout(action);
                    info.config_path = shown;
                    info.updated_at = updated_at;
                    info.raw_config = json{{"group", group}, {"enabled", enabled}, {"event", event},
                                           {"matcher", matcher}, {"action", action}};
                    hooks.push_back(std::move(info));
                }
            }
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
    if (scope == "user") return user_hook_file(agent);
    if (scope != "workspace") return fail("无效的 Hook 来源");
    const auto project = given_project(project_path);
    if (!project) return fail(std::string(no_project_message(agent)));
    return workspace_hook_file(agent, project_folder(*project));
}

Result<std::vector<HookInfo>> collect_agent_hook_infos(std::string_view agent, std::string_view scope,
                                                       const std::optional<std::string>& project_path) {
    auto file = agent_hook_config_path(agent, scope, project_path);
    if (!file) return fail(file.error());
    if (agent == "opencode") return collect_synthetic(kOpenCodePlugin, scope, *file);
    if (agent == "pi") return collect_synthetic(kPiExtension, scope, *file);
    auto root = read_json_config_file(*file);
    if (!root) return fail(root.error());
    if (agent == "antigravity") {
        if (!root->is_object()) return fail("Antigravity hooks.json 的根节点必须是对象");
        return collect_antigravity_definitions(scope, *file, *root);
    }
    return collect_hook_details(agent, scope, *file, *root);
}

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
    sort_hook_infos(catalog.hooks);
    return catalog;
}

Result<HookDetail> get_agent_hook_detail(const std::string& agent, const std::string& scope, const std::string& id,
                                         const std::optional<std::string>& project_path) {
    auto hooks = collect_agent_hook_infos(agent, scope, project_path);
    if (!hooks) return fail(hooks.error());
    return find_hook_detail(*hooks, id);
}

Result<HookCatalog> repair_agent_hooks(const std::string& agent, const std::string& scope,
                                       const std::optional<std::string>& project_path) {
    auto known = parse_hook_agent(agent);
    if (!known) return fail(known.error());
    if (scope != "user") return fail("Mivora 默认 Hook 只允许安装到全局用户配置");
    if (agent == "claude") return repair_claude_hooks(scope, given_project(project_path));
    // What the installation reports is shown through the catalog; only its failure counts here.
    auto installed = install_agent_status_hook(agent);
    if (!installed) return fail(installed.error());
    return list_agent_hooks(agent, project_path);
}

}  // namespace mivora
