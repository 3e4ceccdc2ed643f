/*
 * Maps an agent name and a scope to the configuration file holding that agent's MCP servers, and
 * reads the servers from it. parse_mcp_agent and validate_mcp_scope check the inputs, and
 * mcp_config_path picks the file. read_mcp_servers then reads the file with one of three readers:
 * TOML for Codex, the text scanner for Claude's user and local scopes, and a JSON document for
 * everything else. list_mcp_servers does this for every scope the agent has and returns one
 * catalog sorted by scope and lowercased name.
 */
#include "features/mcp_servers/mcp_catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/agent_config/agent_config_paths.hpp"
#include "agents/session_titles/unicode_properties.hpp"
#include "core/project_paths.hpp"
#include "features/mcp_servers/claude_state_scanner.hpp"
#include "features/mcp_servers/mcp_json_config.hpp"
#include "features/mcp_servers/tool_file_write.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectScopesNeedProject = "Open a project before managing local or project MCP servers";
constexpr std::string_view kWorkspaceNeedsProject = "Open a project before managing workspace MCP servers";

// Success of stat means something exists at the path, of any file type; every stat failure counts
// as absent.
bool file_exists(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Claude and Qoder have user, local and project scopes; every other agent has user and workspace.
bool has_three_scopes(McpAgent agent) { return agent == McpAgent::Claude || agent == McpAgent::Qoder; }

Result<std::vector<std::pair<std::string, McpServerConfig>>> read_codex_catalog(const fs::path& path) {
    std::vector<std::pair<std::string, McpServerConfig>> servers;
    auto text = read_tool_file(path);
    if (!text) return fail_with("Failed to read MCP config: ", text.error());
    // When read_tool_file returns no text, the result is an empty list rather than an error.
    if (!*text) return servers;
    toml::table document;
    try {
        // The path is given to the parser as the source name, and a parse error reports the line
        // and column where it begins.
        document = toml::parse(**text, path.string());
    } catch (const toml::parse_error& error) {
        return fail(fmt::format("Failed to parse Codex config: {} (line {}, column {})", error.description(),
                                error.source().begin.line, error.source().begin.column));
    }
    const auto* table = document.get_as<toml::table>("mcp_servers");
    if (!table) return servers;
    // Only entries under "mcp_servers" that are themselves tables become servers; other values are
    // skipped.
    for (const auto& [key, value] : *table)
        if (const auto* entry = value.as_table()) servers.emplace_back(std::string(key.str()), read_codex_mcp_entry(*entry));
    return servers;
}

Result<std::vector<std::pair<std::string, McpServerConfig>>> read_claude_state_scope(std::string_view scope,
                                                                                     const OptionalProject& project,
                                                                                     const fs::path& path) {
    auto text = read_tool_file_bytes(path);
    if (!text) return fail_with("Failed to read Claude Code state: ", text.error());
    if (!*text) return std::vector<std::pair<std::string, McpServerConfig>>{};
    const bool user = scope == "user";
    // User scope scans with no project keys, so "projects" is passed over. Local scope without a
    // project also has no keys, so it finds no section and returns an empty list.
    return read_claude_state_servers((*text)->view(), user ? ClaudeMcpScope::User : ClaudeMcpScope::Local,
                                     user || !project ? std::vector<std::string>{} : claude_project_key_variants(*project));
}

void sort_by_lower_name(std::vector<McpServerInfo>& servers) {
    std::vector<std::pair<std::string, McpServerInfo>> keyed;
    keyed.reserve(servers.size());
    // The lowercased copy is the sort key, and the stable sort keeps file order for names that
    // differ only in case.
    for (auto& server : servers) keyed.emplace_back(unicode::to_lower(server.name), std::move(server));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    servers.clear();
    for (auto& [key, server] : keyed) servers.push_back(std::move(server));
}

}  // namespace

// Only these exact lowercase names are accepted; for example "Claude" fails as unsupported.
Result<McpAgent> parse_mcp_agent(std::string_view agent) {
    if (agent == "claude") return McpAgent::Claude;
    if (agent == "codex") return McpAgent::Codex;
    if (agent == "antigravity") return McpAgent::Antigravity;
    if (agent == "opencode") return McpAgent::OpenCode;
    if (agent == "qoder") return McpAgent::Qoder;
    return fail(fmt::format("Unsupported MCP agent: {}", agent));
}

std::string_view mcp_agent_key(McpAgent agent) {
    switch (agent) {
    case McpAgent::Claude: return "claude";
    case McpAgent::Codex: return "codex";
    case McpAgent::Qoder: return "qoder";
    case McpAgent::Antigravity: return "antigravity";
    case McpAgent::OpenCode: return "opencode";
    }
    // This is reached only for a value outside the listed enumerators.
    return "";
}

McpEntryFormat mcp_entry_format(McpAgent agent) {
    if (agent == McpAgent::Antigravity) return McpEntryFormat::Antigravity;
    if (agent == McpAgent::OpenCode) return McpEntryFormat::OpenCode;
    // Every agent except Antigravity and OpenCode uses the Claude-style entry format.
    return McpEntryFormat::ClaudeStyle;
}

Unit validate_mcp_scope(McpAgent agent, std::string_view scope, const OptionalProject& project) {
    if (has_three_scopes(agent)) {
        // A scope name that belongs to the other family, such as "workspace" for Claude, fails as
        // unsupported.
        if (scope != "user" && scope != "local" && scope != "project")
            return fail(fmt::format("Unsupported {} MCP scope: {}", mcp_agent_key(agent), scope));
        // Both local and project scopes need an open project.
        if (scope != "user" && !project) return fail(std::string(kProjectScopesNeedProject));
        return {};
    }
    if (scope != "user" && scope != "workspace") return fail(fmt::format("Unsupported MCP scope: {}", scope));
    if (scope == "workspace" && !project) return fail(std::string(kWorkspaceNeedsProject));
    return {};
}

Result<fs::path> require_mcp_project_path(const OptionalProject& project) {
    if (!project) return fail(std::string(kWorkspaceNeedsProject));
    // The project path is canonicalized, so different spellings of one project resolve to the same
    // files.
    return canonicalize_simplified(fs::path(*project));
}

fs::path find_opencode_config_file(const fs::path& folder, std::string_view default_name) {
    // opencode.jsonc is preferred over opencode.json. When neither exists, the default name is
    // returned even though that file may not exist yet.
    if (file_exists(folder / "opencode.jsonc")) return folder / "opencode.jsonc";
    if (file_exists(folder / "opencode.json")) return folder / "opencode.json";
    return folder / std::string(default_name);
}

bool is_claude_state_scope(McpAgent agent, std::string_view scope) {
    return agent == McpAgent::Claude && (scope == "user" || scope == "local");
}

Result<fs::path> mcp_config_path(std::string_view agent_key, std::string_view scope, const OptionalProject& project) {
    auto agent = parse_mcp_agent(agent_key);
    if (!agent) return fail(agent.error());
    if (auto valid = validate_mcp_scope(*agent, scope, project); !valid) return fail(valid.error());
    if (scope == "user") {
        switch (*agent) {
        // Claude's user scope is the state file itself; its servers are one section within that
        // file.
        case McpAgent::Claude: return agent_config_dir(AgentConfigLocation::ClaudeJsonFile);
        case McpAgent::Codex: {
            auto home = agent_config_dir(AgentConfigLocation::CodexHome);
            if (!home) return fail(home.error());
            return *home / "config.toml";
        }
        case McpAgent::Qoder: {
            auto home = qoder_cn_home_dir();
            if (!home) return fail(home.error());
            return *home / "settings.json";
        }
        case McpAgent::Antigravity: {
            auto folder = antigravity_hook_dir();
            if (!folder) return fail(folder.error());
            return *folder / "mcp_config.json";
        }
        case McpAgent::OpenCode: {
            auto folder = agent_config_dir(AgentConfigLocation::OpenCodeConfigDir);
            if (!folder) return fail(folder.error());
            return find_opencode_config_file(*folder, "opencode.json");
        }
        }
    }
    // Claude's local scope uses the same state file as user scope; the two differ only in which
    // section of it is read or edited.
    if (*agent == McpAgent::Claude && scope == "local") return agent_config_dir(AgentConfigLocation::ClaudeJsonFile);
    auto root = require_mcp_project_path(project);
    if (!root) return fail(root.error());
    switch (*agent) {
    case McpAgent::Claude: return *root / ".mcp.json";
    case McpAgent::Codex: return *root / ".codex" / "config.toml";
    // Qoder's local scope has its own file under .qoder, while its project scope uses the root
    // .mcp.json, the same name as Claude's project scope.
    case McpAgent::Qoder: return scope == "local" ? *root / ".qoder" / "settings.local.json" : *root / ".mcp.json";
    case McpAgent::Antigravity: return *root / ".agents" / "mcp_config.json";
    case McpAgent::OpenCode: {
        // An existing config in the .opencode folder wins. Next come opencode.jsonc or
        // opencode.json at the root. When none exists, the result is .opencode/opencode.json under
        // the root.
        auto in_folder = find_opencode_config_file(*root / ".opencode", "opencode.json");
        if (file_exists(in_folder)) return in_folder;
        return find_opencode_config_file(*root, ".opencode/opencode.json");
    }
    }
    // This is reached only for a value outside the listed enumerators.
    return fail(fmt::format("Unsupported MCP agent: {}", agent_key));
}

Result<std::vector<std::pair<std::string, McpServerConfig>>> parse_mcp_catalog(McpAgent agent, const fs::path& path) {
    if (agent == McpAgent::Codex) return read_codex_catalog(path);
    auto document = read_mcp_json_config(path);
    if (!document) return fail(document.error());
    std::vector<std::pair<std::string, McpServerConfig>> servers;
    // A document that is not an object, such as a top-level array, yields no servers.
    if (!document->is_object()) return servers;
    const json* table = nullptr;
    // OpenCode keeps its servers under "servers" inside "mcp"; every other JSON agent keeps them
    // under a root "mcpServers".
    if (agent == McpAgent::OpenCode) {
        auto mcp = document->find("mcp");
        if (mcp != document->end() && mcp->is_object()) {
            auto inner = mcp->find("servers");
            if (inner != mcp->end()) table = &*inner;
        }
    } else {
        auto it = document->find("mcpServers");
        if (it != document->end()) table = &*it;
    }
    // A missing or non-object server table yields an empty list, not an error.
    if (!table || !table->is_object()) return servers;
    const auto format = mcp_entry_format(agent);
    for (auto it = table->begin(); it != table->end(); ++it)
        if (it->is_object()) servers.emplace_back(it.key(), read_mcp_json_entry(*it, format));
    return servers;
}

McpServerInfo build_mcp_server_info(const std::string& name, const McpServerConfig& config, std::string_view scope,
                                    const fs::path& path) {
    McpServerInfo info;
    info.name = name;
    info.server_type = mcp_transport_name(config);
    info.command = config.command;
    info.args = config.args;
    info.env = config.env;
    info.url = config.url;
    info.headers = config.headers;
    info.cwd = config.cwd;
    info.scope = std::string(scope);
    info.config_path = display_path(path);
    return info;
}

Result<std::vector<McpServerInfo>> read_mcp_servers(std::string_view agent_key, std::string_view scope,
                                                    const OptionalProject& project) {
    auto path = mcp_config_path(agent_key, scope, project);
    if (!path) return fail(path.error());
    // Dereferencing cannot fail, because mcp_config_path has already parsed the same key
    // successfully.
    const auto agent = *parse_mcp_agent(agent_key);
    // Claude's user and local scopes go through the text scanner of the state file; every other
    // pair goes through parse_mcp_catalog.
    auto entries = is_claude_state_scope(agent, scope) ? read_claude_state_scope(scope, project, *path)
                                                       : parse_mcp_catalog(agent, *path);
    if (!entries) return fail(entries.error());
    std::vector<McpServerInfo> servers;
    servers.reserve(entries->size());
    for (const auto& [name, config] : *entries) servers.push_back(build_mcp_server_info(name, config, scope, *path));
    sort_by_lower_name(servers);
    return servers;
}

Result<McpServerCatalog> list_mcp_servers(std::string_view agent_key, const OptionalProject& project) {
    auto agent = parse_mcp_agent(agent_key);
    if (!agent) return fail(agent.error());
    std::vector<std::string_view> scopes{"user"};
    // The name of the project-level scope depends on the agent family, and it also decides which
    // path fills workspace_config_path.
    const std::string_view project_scope = has_three_scopes(*agent) ? "project" : "workspace";
    // Without a project only user scope is listed, so validate_mcp_scope never rejects the scopes
    // chosen here.
    if (project) {
        if (has_three_scopes(*agent)) scopes.push_back("local");
        scopes.push_back(project_scope);
    }
    McpServerCatalog catalog;
    for (auto scope : scopes) {
        auto path = mcp_config_path(agent_key, scope, project);
        if (!path) return fail(path.error());
        // scope_config_paths follows the listing order: user, then local when the agent has it,
        // then the project-level scope.
        catalog.scope_config_paths.emplace_back(std::string(scope), display_path(*path));
        if (scope == "user") catalog.user_config_path = display_path(*path);
        // For Claude and Qoder this records the project scope's path; the local path appears only
        // in scope_config_paths.
        if (scope == project_scope) catalog.workspace_config_path = display_path(*path);
        auto servers = read_mcp_servers(agent_key, scope, project);
        if (!servers) return fail(servers.error());
        for (auto& server : *servers) catalog.servers.push_back(std::move(server));
    }
    std::vector<std::pair<std::string, McpServerInfo>> keyed;
    for (auto& server : catalog.servers) keyed.emplace_back(unicode::to_lower(server.name), std::move(server));
    // Servers are sorted by scope name first and then by lowercased name. Scope names compare
    // bytewise, so Claude lists local, project, user, and the other agents list user before
    // workspace.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.second.scope != b.second.scope) return a.second.scope < b.second.scope;
        return a.first < b.first;
    });
    catalog.servers.clear();
    for (auto& [key, server] : keyed) catalog.servers.push_back(std::move(server));
    return catalog;
}

}  // namespace mivora
