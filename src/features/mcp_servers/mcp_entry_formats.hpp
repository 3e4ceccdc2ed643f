#pragma once
// The three shapes in which agents keep an MCP server entry, both ways:
//
// - Claude-style JSON (Claude Code, Qoder, Antigravity; Antigravity names the URL "serverUrl"),
// - OpenCode JSON ("type" local/remote, "command" as one array, "environment"),
// - Codex TOML (a table; "http_headers"; no transport key).
//
// Reading never fails: members of the wrong kind read as absent, non-string list elements and map
// values are skipped. Writing gives the members the application manages; merging an entry keeps
// every member of the existing entry that the application does not manage.
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "core/json.hpp"
#include "features/mcp_servers/mcp_records.hpp"

namespace mivora {

enum class McpEntryFormat { ClaudeStyle, Antigravity, OpenCode };

// "stdio" without a type, "sse", "http" or "ws" for exactly that text, "stdio" for anything else.
std::string mcp_transport_name(const McpServerConfig& config);

McpServerConfig read_mcp_json_entry(const json& entry, McpEntryFormat format);
McpServerConfig read_codex_mcp_entry(const toml::table& entry);

// The members written for `config` in the agent's format.
json build_mcp_json_entry(const McpServerConfig& config, McpEntryFormat format);
toml::table build_codex_mcp_entry(const McpServerConfig& config);

// `existing` (when it is an object) without its managed members, with the fresh members set over
// it; the fresh members alone otherwise.
json merge_mcp_json_entry(const json* existing, const McpServerConfig& config, McpEntryFormat format);
toml::table merge_codex_mcp_entry(const toml::node* existing, const McpServerConfig& config);

}  // namespace mivora
