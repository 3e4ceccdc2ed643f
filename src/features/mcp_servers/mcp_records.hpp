#pragma once
// The records of the MCP server views: one server's normalised configuration, a listed server, the
// catalogue of one agent and the outcome of a test. Their JSON forms live here too.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

// One server entry in the one shape that every agent's entry format reads into and is written from.
// No `type` means a local (stdio) server.
struct McpServerConfig {
    std::optional<std::string> type;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> url;
    std::map<std::string, std::string> headers;
    std::optional<std::string> cwd;
    friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

struct McpServerInfo {
    std::string name;
    std::string server_type;
    std::optional<std::string> command;  // left out of the JSON form when absent
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> url;  // left out when absent
    std::map<std::string, std::string> headers;
    std::optional<std::string> cwd;  // left out when absent
    std::string scope;
    std::string config_path;
};

struct McpServerCatalog {
    std::vector<McpServerInfo> servers;
    std::vector<std::pair<std::string, std::string>> scope_config_paths;  // scope key → display path
    std::optional<std::string> workspace_config_path;
    std::string user_config_path;
};

struct McpServerTestResult {
    bool success = false;
    std::string message;
};

// The `config` argument: the members "type", "command", "args", "env", "url", "headers", "cwd",
// each optional; other members are ignored. A member of the wrong kind is refused with the codec's
// mismatch text.
template <>
struct JsonCodec<McpServerConfig> {
    static Result<McpServerConfig> read(const json& value);
    static json write(const McpServerConfig& config);
};

// name, serverType, command?, args, env, url?, headers, cwd?, scope, configPath.
template <>
struct JsonCodec<McpServerInfo> {
    static json write(const McpServerInfo& info);
};

// servers, scopeConfigPaths, workspaceConfigPath, userConfigPath.
template <>
struct JsonCodec<McpServerCatalog> {
    static json write(const McpServerCatalog& catalog);
};

template <>
struct JsonRecord<McpServerTestResult> {
    static constexpr std::string_view name = "McpServerTestResult";
    static constexpr auto fields = std::make_tuple(field("success", &McpServerTestResult::success),
                                                   field("message", &McpServerTestResult::message));
};

}  // namespace mivora
