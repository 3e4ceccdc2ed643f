/*
 * Converts between McpServerConfig and the stored entry shapes: OpenCode, Antigravity and the
 * default JSON entry, plus Codex TOML tables. Readers skip members of the wrong type instead of
 * failing. Builders write only fields that are set and choose the keys from the transport. The
 * merge functions start from the old entry, drop the keys this code manages and put in the freshly
 * built ones, so settings it does not know survive an update.
 */
#include "features/mcp_servers/mcp_entry_formats.hpp"

#include <array>

namespace mivora {

namespace {

std::optional<std::string> string_member(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Non-string elements are dropped: ["a",1,"b"] gives ["a","b"]. With skip 1, OpenCode's command
// array yields its arguments after the program.
std::vector<std::string> string_elements(const json& object, std::string_view key, std::size_t skip = 0) {
    std::vector<std::string> out;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return out;
    for (std::size_t i = skip; i < it->size(); ++i)
        if ((*it)[i].is_string()) out.push_back((*it)[i].get<std::string>());
    return out;
}

// Members whose value is not a string are left out.
std::map<std::string, std::string> string_members(const json& object, std::string_view key) {
    std::map<std::string, std::string> out;
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return out;
    for (auto member = it->begin(); member != it->end(); ++member)
        if (member->is_string()) out[member.key()] = member->get<std::string>();
    return out;
}

json string_object(const std::map<std::string, std::string>& map) {
    json out = json::object();
    for (const auto& [key, value] : map) out[key] = value;
    return out;
}

toml::table string_table(const std::map<std::string, std::string>& map) {
    toml::table out;
    for (const auto& [key, value] : map) out.insert_or_assign(key, value);
    return out;
}

std::optional<std::string> toml_string(const toml::table& table, std::string_view key) {
    if (const auto* value = table.get_as<std::string>(key)) return value->get();
    return std::nullopt;
}

std::map<std::string, std::string> toml_string_values(const toml::table& table, std::string_view key) {
    std::map<std::string, std::string> out;
    const auto* sub = table.get_as<toml::table>(key);
    if (!sub) return out;
    for (const auto& [k, v] : *sub)
        if (const auto* s = v.as_string()) out[std::string(k.str())] = s->get();
    return out;
}

// Every managed key is erased before merging, so a field cleared in the config disappears instead
// of lingering. Both url and serverUrl are listed, so neither spelling survives a rewrite.
constexpr std::array kClaudeManaged{"type", "command", "args", "env", "url", "serverUrl", "headers", "cwd"};
constexpr std::array kOpenCodeManaged{"type", "command", "environment", "url", "headers", "cwd"};
constexpr std::array kCodexManaged{"command", "args", "env", "cwd", "url", "http_headers"};

}  // namespace

// A missing or unknown type means stdio: "sse" stays "sse", but "streamable" becomes "stdio".
std::string mcp_transport_name(const McpServerConfig& config) {
    if (!config.type) return "stdio";
    if (*config.type == "sse" || *config.type == "http" || *config.type == "ws") return *config.type;
    return "stdio";
}

McpServerConfig read_mcp_json_entry(const json& entry, McpEntryFormat format) {
    McpServerConfig config;
    if (!entry.is_object()) return config;
    // The "url" key wins whenever it is present; if its value is not a string, the URL stays unset
    // and "serverUrl" is not consulted.
    if (entry.contains("url"))
        config.url = string_member(entry, "url");
    else
        config.url = string_member(entry, "serverUrl");
    config.headers = string_members(entry, "headers");
    config.cwd = string_member(entry, "cwd");
    // OpenCode maps "local" to stdio, and "remote" or any entry with a "url" key to http.
    // Otherwise the type stays unset.
    if (format == McpEntryFormat::OpenCode) {
        const auto type = string_member(entry, "type");
        if (type == "local")
            config.type.reset();
        else if (type == "remote" || entry.contains("url"))
            config.type = "http";
        auto command = entry.find("command");
        if (command != entry.end() && command->is_array() && !command->empty() && (*command)[0].is_string())
            config.command = (*command)[0].get<std::string>();
        config.args = string_elements(entry, "command", 1);
        config.env = string_members(entry, "environment");
        return config;
    }
    config.type = string_member(entry, "type");
    if (!config.type && config.url) config.type = config.url->starts_with("ws") ? "ws" : "http";
    config.command = string_member(entry, "command");
    config.args = string_elements(entry, "args");
    config.env = string_members(entry, "env");
    return config;
}

McpServerConfig read_codex_mcp_entry(const toml::table& entry) {
    McpServerConfig config;
    config.url = toml_string(entry, "url");
    // Codex entries have no type key, so any URL means http.
    if (config.url) config.type = "http";
    config.command = toml_string(entry, "command");
    if (const auto* args = entry.get_as<toml::array>("args"))
        for (const auto& element : *args)
            if (const auto* s = element.as_string()) config.args.push_back(s->get());
    config.env = toml_string_values(entry, "env");
    config.headers = toml_string_values(entry, "http_headers");
    config.cwd = toml_string(entry, "cwd");
    return config;
}

// OpenCode entries take one of two fixed shapes by transport. Other formats write each set field,
// omit type for stdio and for Antigravity, and store the URL as "serverUrl" for Antigravity.
json build_mcp_json_entry(const McpServerConfig& config, McpEntryFormat format) {
    const std::string transport = mcp_transport_name(config);
    json out = json::object();
    if (format == McpEntryFormat::OpenCode) {
        if (transport == "stdio") {
            out["type"] = "local";
            // The program comes first in the array, as an empty string when no command is set.
            json command = json::array({config.command.value_or("")});
            for (const auto& arg : config.args) command.push_back(arg);
            out["command"] = std::move(command);
            if (!config.env.empty()) out["environment"] = string_object(config.env);
            if (config.cwd) out["cwd"] = *config.cwd;
        } else {
            out["type"] = "remote";
            out["url"] = config.url.value_or("");
            if (!config.headers.empty()) out["headers"] = string_object(config.headers);
        }
        return out;
    }
    if (transport != "stdio" && format != McpEntryFormat::Antigravity) out["type"] = transport;
    if (config.command) out["command"] = *config.command;
    if (!config.args.empty()) out["args"] = config.args;
    if (!config.env.empty()) out["env"] = string_object(config.env);
    if (config.url) out[format == McpEntryFormat::Antigravity ? "serverUrl" : "url"] = *config.url;
    if (!config.headers.empty()) out["headers"] = string_object(config.headers);
    if (config.cwd) out["cwd"] = *config.cwd;
    return out;
}

toml::table build_codex_mcp_entry(const McpServerConfig& config) {
    toml::table out;
    // A stdio entry always gets a command key, even an empty one. A remote entry writes only url
    // and http_headers, so args, env and cwd are dropped.
    if (mcp_transport_name(config) == "stdio") {
        out.insert_or_assign("command", config.command.value_or(""));
        if (!config.args.empty()) {
            toml::array args;
            for (const auto& arg : config.args) args.push_back(arg);
            out.insert_or_assign("args", std::move(args));
        }
        if (!config.env.empty()) out.insert_or_assign("env", string_table(config.env));
        if (config.cwd) out.insert_or_assign("cwd", *config.cwd);
    } else {
        out.insert_or_assign("url", config.url.value_or(""));
        if (!config.headers.empty()) out.insert_or_assign("http_headers", string_table(config.headers));
    }
    return out;
}

json merge_mcp_json_entry(const json* existing, const McpServerConfig& config, McpEntryFormat format) {
    json fresh = build_mcp_json_entry(config, format);
    // A missing or non-object old entry is replaced outright.
    if (!existing || !existing->is_object()) return fresh;
    json merged = *existing;
    if (format == McpEntryFormat::OpenCode)
        for (const char* key : kOpenCodeManaged) merged.erase(key);
    else
        for (const char* key : kClaudeManaged) merged.erase(key);
    // Fresh values overwrite any remaining key of the same name.
    for (auto it = fresh.begin(); it != fresh.end(); ++it) merged[it.key()] = *it;
    return merged;
}

toml::table merge_codex_mcp_entry(const toml::node* existing, const McpServerConfig& config) {
    toml::table fresh = build_codex_mcp_entry(config);
    const toml::table* old = existing ? existing->as_table() : nullptr;
    // An old value that is not a table, for example a string, is discarded.
    if (!old) return fresh;
    toml::table merged = *old;
    for (const char* key : kCodexManaged) merged.erase(key);
    for (auto&& [key, value] : fresh) merged.insert_or_assign(key, std::move(value));
    return merged;
}

}  // namespace mivora
