#pragma once
// Where five agents keep their MCP servers (agent, scope → file and table), and reading them into
// one catalogue. Every call reads the files afresh; nothing is cached. The functions touch the
// disk: callers run them off the main thread.
//
//   claude       user, local → the Claude state file ("mcpServers", "projects" → project →
//                "mcpServers", found by the scanner of claude_state_scanner.hpp);
//                project → <project>/.mcp.json
//   codex        user → $CODEX_HOME/config.toml; workspace → <project>/.codex/config.toml
//   qoder        user → ~/.qoder-cn/settings.json; local → <project>/.qoder/settings.local.json;
//                project → <project>/.mcp.json
//   antigravity  user → ~/.gemini/config/mcp_config.json; workspace → <project>/.agents/mcp_config.json
//   opencode     user → opencode.jsonc, else opencode.json, in OpenCode's configuration folder;
//                workspace → <project>/.opencode/opencode.jsonc, …/opencode.json,
//                <project>/opencode.jsonc, <project>/opencode.json, created as the second
//
// The project is always taken in its canonical form.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "features/mcp_servers/mcp_entry_formats.hpp"
#include "features/mcp_servers/mcp_records.hpp"

namespace mivora {

enum class McpAgent { Claude, Codex, Qoder, Antigravity, OpenCode };

using OptionalProject = std::optional<std::string>;

// "claude", "codex", "antigravity", "opencode", "qoder"; else "Unsupported MCP agent: {agent}".
Result<McpAgent> parse_mcp_agent(std::string_view agent);
std::string_view mcp_agent_key(McpAgent agent);
McpEntryFormat mcp_entry_format(McpAgent agent);

// Checks the scope for the agent and that a project is given where the scope needs one.
Unit validate_mcp_scope(McpAgent agent, std::string_view scope, const OptionalProject& project);

// The canonical project, or "Open a project before managing workspace MCP servers".
Result<std::filesystem::path> require_mcp_project_path(const OptionalProject& project);

// "opencode.jsonc" in the folder when it exists, else "opencode.json" when it exists, else the
// folder joined with `default_name`.
std::filesystem::path find_opencode_config_file(const std::filesystem::path& folder, std::string_view default_name);

// The file of the agent's scope (after parse and validate).
Result<std::filesystem::path> mcp_config_path(std::string_view agent, std::string_view scope,
                                              const OptionalProject& project);

// The entries of a scope whose table is not in the Claude state file.
Result<std::vector<std::pair<std::string, McpServerConfig>>> parse_mcp_catalog(McpAgent agent,
                                                                               const std::filesystem::path& path);

McpServerInfo build_mcp_server_info(const std::string& name, const McpServerConfig& config, std::string_view scope,
                                    const std::filesystem::path& path);

// The servers of one scope, sorted by their names in Unicode lower case (stable).
Result<std::vector<McpServerInfo>> read_mcp_servers(std::string_view agent, std::string_view scope,
                                                    const OptionalProject& project);

// Every scope of the agent (the project scopes only with a project), sorted by scope key, then by
// lower-cased name.
Result<McpServerCatalog> list_mcp_servers(std::string_view agent, const OptionalProject& project);

// The Claude state file's "user" or "local" scope.
bool is_claude_state_scope(McpAgent agent, std::string_view scope);

}  // namespace mivora
