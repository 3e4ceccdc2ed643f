#pragma once
// Adding, updating and deleting one MCP server of an agent's scope. JSON files and Codex's TOML
// file are rewritten as whole documents (a first copy of the file is kept beside it as
// "<name>.mivora-backup", since comments do not survive); the Claude state file is edited in place,
// only the text of the affected "mcpServers" object changing. Every write goes through
// tool_file_write.hpp: only on change, by temporary file and rename, and redone on the new text
// when another program changed the file since it was read.
//
// The functions touch the disk: callers run them off the main thread.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "features/mcp_servers/mcp_catalog.hpp"
#include "features/mcp_servers/mcp_records.hpp"

namespace mivora {

// The name rule of a new server: trimmed, 1-128 bytes, no C0/C1 control character, no double
// quote, slash or backslash. The trimmed name, or the rule's text.
Result<std::string> validate_new_mcp_server_name(std::string_view name);

// The transport allowed for the agent, and a command (stdio) or a URL (remote).
Unit validate_mcp_server_config(McpAgent agent, const McpServerConfig& config);

// One entry of a JSON or TOML configuration file (not the Claude state file).
Unit write_mcp_config_file(McpAgent agent, const std::filesystem::path& path, const std::string& name,
                           const McpServerConfig& config, bool remove);

// One entry of the Claude state file's "user" or "local" section.
Unit apply_mcp_server_change(std::string_view scope, const OptionalProject& project, const std::string& name,
                             const McpServerConfig& config, bool remove);

Result<McpServerInfo> add_mcp_server(std::string_view agent, std::string_view scope, std::string_view name,
                                     const McpServerConfig& config, const OptionalProject& project);
Result<McpServerInfo> update_mcp_server(std::string_view agent, std::string_view scope, std::string_view name,
                                        const McpServerConfig& config, const OptionalProject& project);
Unit delete_mcp_server(std::string_view agent, std::string_view scope, std::string_view name,
                       const OptionalProject& project);

}  // namespace mivora
