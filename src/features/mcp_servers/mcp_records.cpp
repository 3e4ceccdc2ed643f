/*
 * Converts the MCP records to and from the JSON the commands exchange. McpServerConfig is read
 * member by member through read_member, which leaves absent and null members at their defaults. It
 * is written back with the optional members left out and the list and map members always present.
 * The listing records are only ever written.
 */
#include "features/mcp_servers/mcp_records.hpp"

#include <fmt/format.h>

namespace mivora {

namespace {

// A missing or null member leaves `out` untouched and succeeds; a member of the wrong kind fails
// with the codec's text followed by "(member `key`)".
template <class T>
Unit read_member(const json& object, std::string_view key, T& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    auto value = JsonCodec<T>::read(*it);
    if (!value) return fail(fmt::format("{} (member `{}`)", value.error(), key));
    out = std::move(*value);
    return {};
}

// Writes a string map as a JSON object; the std::map yields its keys in sorted order.
json string_map(const std::map<std::string, std::string>& map) {
    json out = json::object();
    for (const auto& [key, value] : map) out[key] = value;
    return out;
}

}  // namespace

Result<McpServerConfig> JsonCodec<McpServerConfig>::read(const json& value) {
    if (!value.is_object()) return type_mismatch(value, "struct McpServerConfig");
    McpServerConfig config;
    // The whole list is built before any result is checked, so every member is read; with several
    // bad members, the error of the first one in this order ("type", "command", ...) is returned.
    for (auto r : {read_member(value, "type", config.type), read_member(value, "command", config.command),
                   read_member(value, "args", config.args), read_member(value, "env", config.env),
                   read_member(value, "url", config.url), read_member(value, "headers", config.headers),
                   read_member(value, "cwd", config.cwd)})
        if (!r) return fail(r.error());
    return config;
}

json JsonCodec<McpServerConfig>::write(const McpServerConfig& config) {
    json out = json::object();
    if (config.type) out["type"] = *config.type;
    if (config.command) out["command"] = *config.command;
    // args, env and headers are written even when empty: an entry with only a command still gets
    // "args": [], "env": {} and "headers": {}.
    out["args"] = config.args;
    out["env"] = string_map(config.env);
    if (config.url) out["url"] = *config.url;
    out["headers"] = string_map(config.headers);
    if (config.cwd) out["cwd"] = *config.cwd;
    return out;
}

json JsonCodec<McpServerInfo>::write(const McpServerInfo& info) {
    json out = json::object();
    out["name"] = info.name;
    out["serverType"] = info.server_type;
    if (info.command) out["command"] = *info.command;
    out["args"] = info.args;
    out["env"] = string_map(info.env);
    if (info.url) out["url"] = *info.url;
    out["headers"] = string_map(info.headers);
    if (info.cwd) out["cwd"] = *info.cwd;
    out["scope"] = info.scope;
    out["configPath"] = info.config_path;
    return out;
}

json JsonCodec<McpServerCatalog>::write(const McpServerCatalog& catalog) {
    json out = json::object();
    json servers = json::array();
    for (const auto& server : catalog.servers) servers.push_back(JsonCodec<McpServerInfo>::write(server));
    out["servers"] = std::move(servers);
    json scopes = json::object();
    // Each pair becomes a member of one object; a later pair with the same scope key replaces the
    // earlier pair's path.
    for (const auto& [scope, path] : catalog.scope_config_paths) scopes[scope] = path;
    out["scopeConfigPaths"] = std::move(scopes);
    // An absent workspace path is written as null rather than left out, unlike the optional
    // members of a server.
    out["workspaceConfigPath"] = catalog.workspace_config_path ? json(*catalog.workspace_config_path) : json(nullptr);
    out["userConfigPath"] = catalog.user_config_path;
    return out;
}

}  // namespace mivora
