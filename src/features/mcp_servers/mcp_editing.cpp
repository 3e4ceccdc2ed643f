/*
 * Adds, updates and deletes one MCP server entry. It validates the agent, scope, name and config,
 * then checks that the name exists (or does not) in the catalogue that read_mcp_servers parses.
 * Edits to the Claude state file's "user" and "local" scopes go to apply_mcp_server_change, which
 * splices new text into the old file. Every other scope goes to write_mcp_config_file, which
 * rewrites the whole JSON or Codex TOML document. Both pass a compute callback to edit_file, which
 * reads the file, asks the callback for the new text and writes it only if the file still holds
 * what was read, retrying up to five times.
 */
#include "features/mcp_servers/mcp_editing.hpp"

#include <cerrno>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/agent_config/agent_config_paths.hpp"
#include "core/utf8_text.hpp"
#include "features/mcp_servers/claude_state_scanner.hpp"
#include "features/mcp_servers/mcp_json_config.hpp"
#include "features/mcp_servers/tool_file_write.hpp"
#include "features/mcp_servers/toml_writer.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

// The one error text for every reason validate_new_mcp_server_name rejects a name, so the caller
// is not told which check failed.
constexpr std::string_view kNameRule =
    "MCP server name must be 1-128 characters without control characters, quotes, slashes, or backslashes";

// How often an edit is redone on a file that another program keeps changing under it.
constexpr int kEditAttempts = 5;

// The new text of a file: `owned` alone, or (spliced) `owned` between two views into the old text.
struct NewText {
    // The whole new file, or, when spliced, only the replacement that goes between before and
    // after.
    std::string owned;
    // When true, before and after are views into the old text read by edit_file, so they are valid
    // only within the attempt that produced them.
    bool spliced = false;
    std::string_view before;
    std::string_view after;
    // Set when the result equals the old text; edit_file then returns without creating folders,
    // keeping a backup or writing.
    bool unchanged = false;
};

// Error prefixes and write options for one kind of file, shared by every attempt of edit_file.
struct EditLabels {
    std::string_view read;    // "Failed to read …: "
    std::string_view write;   // "Failed to write …: "
    std::string_view create;  // "Failed to create … directory: ", empty when no folder is created
    // When set, keep_first_backup runs before an existing file is overwritten, but never for a
    // file that did not exist.
    bool keep_backup = false;
    // Passed to write_tool_file as the file mode; the Claude state path sets 0600.
    unsigned new_mode = 0644;
};

// Reads the file, computes its new text and writes it; redoes the edit on the new text when the
// file changed between the read and the rename.
Unit edit_file(const fs::path& path, const EditLabels& labels,
               const std::function<Result<NewText>(const std::optional<std::string_view>&)>& compute) {
    // Each attempt rereads the file, so compute always works on the latest text rather than on the
    // text of a failed attempt.
    for (int attempt = 0; attempt < kEditAttempts; ++attempt) {
        // A missing file is not an error: it reaches compute as nullopt, so the callback can start
        // from an empty document.
        auto file = read_tool_file_bytes(path);
        if (!file) return fail_with(labels.read, file.error());
        std::optional<std::string_view> old;
        if (*file) old = (*file)->view();
        // Errors from compute are returned as they are, without the read or write prefix.
        auto next = compute(old);
        if (!next) return fail(next.error());
        if (next->unchanged) return {};
        // Built here, once `owned` is in its final place: a short string lives inside its object.
        std::vector<std::string_view> pieces;
        if (next->spliced) pieces = {next->before, next->owned, next->after};
        else pieces = {next->owned};
        // An empty create label means no parent folder is made, as for the Claude state file.
        if (!labels.create.empty() && path.has_parent_path()) {
            std::error_code ec;
            fs::create_directories(path.parent_path(), ec);
            if (ec) return fail_with(labels.create, ec.message());
        }
        if (labels.keep_backup && old) {
            if (auto kept = keep_first_backup(path); !kept) return fail_with(labels.write, kept.error());
        }
        // What the file must still hold for the write to proceed: the old text, or nullopt meaning
        // the file must still be missing. A mismatch comes back as ChangedMeanwhile and triggers
        // another attempt.
        std::optional<std::optional<std::string_view>> expected;
        if (old) expected.emplace(*old);
        else expected.emplace(std::nullopt);
        auto written = write_tool_file(path, pieces, expected, labels.new_mode);
        if (!written) return fail_with(labels.write, written.error());
        // Any result other than ChangedMeanwhile ends the loop as a success.
        if (*written != ToolFileWrite::ChangedMeanwhile) return {};
    }
    // Reached only after five attempts all found the file changed between read and write.
    return fail_with(labels.write, "the file kept changing while it was being written; try again");
}

// Parses the old TOML, or starts from an empty table when the file is missing, then removes or
// merges the entry under mcp_servers and serializes the whole document again.
Result<NewText> edit_codex_text(const std::optional<std::string_view>& old, const std::string& name,
                                const McpServerConfig& config, bool remove) {
    toml::table document;
    if (old) {
        try {
            document = toml::parse(*old);
        } catch (const toml::parse_error& error) {
            return fail(fmt::format("Failed to parse Codex config: {} (line {}, column {})", error.description(),
                                    error.source().begin.line, error.source().begin.column));
        }
    }
    // Inserting an empty table gives the add path somewhere to write; a file that already has the
    // key is left as it is.
    if (!document.contains("mcp_servers")) document.insert("mcp_servers", toml::table{});
    auto* servers = document.get_as<toml::table>("mcp_servers");
    // The key exists but holds a non-table value, for example a string.
    if (!servers) return fail("Codex mcp_servers must be a TOML table");
    if (remove) {
        // Erasing a name that is absent is a no-op.
        servers->erase(name);
    } else {
        // Merging keeps any keys of the old entry that are not managed here.
        servers->insert_or_assign(name, merge_codex_mcp_entry(servers->get(name), config));
    }
    NewText next;
    try {
        next.owned = write_toml_document(document);
    } catch (const std::exception& ex) {
        return fail_with("Failed to serialize Codex config: ", ex.what());
    }
    // The comparison is on text, so reformatting by the serializer alone still counts as a change
    // and is written.
    next.unchanged = old && *old == next.owned;
    return next;
}

// Same flow as the Codex edit, for JSON: OpenCode keeps servers under "mcp" then "servers", and
// every other agent under a top-level "mcpServers".
Result<NewText> edit_json_text(McpAgent agent, const std::optional<std::string_view>& old, const std::string& name,
                               const McpServerConfig& config, bool remove) {
    // A missing file starts as an empty object, so the tables below are created for it.
    auto parsed = old ? parse_mcp_json_text(*old) : Result<json>(json::object());
    if (!parsed) return fail(parsed.error());
    json& document = *parsed;
    // A root array or scalar is rejected before any key is indexed.
    if (!document.is_object()) return fail("MCP config root must be a JSON object");
    json* table = nullptr;
    if (agent == McpAgent::OpenCode) {
        if (!document.contains("mcp")) document["mcp"] = json::object();
        json& mcp = document["mcp"];
        if (!mcp.is_object()) return fail("OpenCode mcp must be a JSON object");
        if (!mcp.contains("servers")) mcp["servers"] = json::object();
        if (!mcp["servers"].is_object()) return fail("OpenCode mcp.servers must be a JSON object");
        table = &mcp["servers"];
    } else {
        if (!document.contains("mcpServers")) document["mcpServers"] = json::object();
        if (!document["mcpServers"].is_object()) return fail("mcpServers must be a JSON object");
        table = &document["mcpServers"];
    }
    if (remove) {
        table->erase(name);
    } else {
        // The old entry is passed on so merge_mcp_json_entry can keep its unmanaged keys; null
        // when the name is new.
        auto existing = table->find(name);
        (*table)[name] = merge_mcp_json_entry(existing == table->end() ? nullptr : &*existing, config,
                                              mcp_entry_format(agent));
    }
    auto text = pretty_config_json(document);
    if (!text) return fail_with("Failed to serialize MCP config: ", text.error());
    NewText next;
    next.owned = std::move(*text);
    next.unchanged = old && *old == next.owned;
    return next;
}

Result<McpServerInfo> add_or_update(std::string_view agent_key, std::string_view scope, std::string_view raw_name,
                                    const McpServerConfig& config, const OptionalProject& project, bool add) {
    auto agent = parse_mcp_agent(agent_key);
    if (!agent) return fail(agent.error());
    if (auto valid = validate_mcp_scope(*agent, scope, project); !valid) return fail(valid.error());
    std::string name;
    // Only a new name must meet the name rule. An update only trims, so an existing entry whose
    // name breaks the rule can still be edited.
    if (add) {
        auto checked = validate_new_mcp_server_name(raw_name);
        if (!checked) return fail(checked.error());
        name = std::move(*checked);
        if (auto valid = validate_mcp_server_config(*agent, config); !valid) return fail(valid.error());
    } else {
        if (auto valid = validate_mcp_server_config(*agent, config); !valid) return fail(valid.error());
        name = std::string(trim_unicode_space(raw_name));
    }
    // Existence is judged on the parsed catalogue, so the trimmed name must match a listed name
    // exactly.
    auto servers = read_mcp_servers(agent_key, scope, project);
    if (!servers) return fail(servers.error());
    const bool exists =
        std::any_of(servers->begin(), servers->end(), [&](const McpServerInfo& s) { return s.name == name; });
    if (add && exists) return fail(fmt::format("MCP server '{}' already exists", name));
    if (!add && !exists) return fail(fmt::format("MCP server '{}' does not exist", name));
    // Resolved for the Claude state scopes too, because the returned info records the file path.
    auto path = mcp_config_path(agent_key, scope, project);
    if (!path) return fail(path.error());
    Unit written = is_claude_state_scope(*agent, scope) ? apply_mcp_server_change(scope, project, name, config, false)
                                                         : write_mcp_config_file(*agent, *path, name, config, false);
    if (!written) return fail(written.error());
    // Built from the requested config, not from a reread of the file.
    return build_mcp_server_info(name, config, scope, *path);
}

}  // namespace

// Example: "  my-server " is returned as "my-server", while "a/b" or an all-space name fails with
// kNameRule.
Result<std::string> validate_new_mcp_server_name(std::string_view name) {
    const std::string_view trimmed = trim_unicode_space(name);
    if (trimmed.empty() || trimmed.size() > 128 || has_control_characters(trimmed) ||
        trimmed.find_first_of("\"/\\") != std::string_view::npos)
        return fail(std::string(kNameRule));
    return std::string(trimmed);
}

Unit validate_mcp_server_config(McpAgent agent, const McpServerConfig& config) {
    // Any type other than sse, http or ws counts as stdio here, so "local" demands a command.
    const std::string transport = mcp_transport_name(config);
    // Claude and Qoder also accept sse and ws; the other agents only stdio and http. For example,
    // Codex with "sse" fails with "codex does not support MCP transport 'sse'".
    const bool all_four = agent == McpAgent::Claude || agent == McpAgent::Qoder;
    if (transport != "stdio" && transport != "http" && !all_four)
        return fail(fmt::format("{} does not support MCP transport '{}'", mcp_agent_key(agent), transport));
    if (transport == "stdio") {
        // A command or URL made only of white space counts as missing.
        if (trim_unicode_space(config.command.value_or("")).empty()) return fail("A stdio MCP server requires a command");
    } else if (trim_unicode_space(config.url.value_or("")).empty()) {
        return fail("A remote MCP server requires a URL");
    }
    return {};
}

Unit write_mcp_config_file(McpAgent agent, const fs::path& path, const std::string& name,
                           const McpServerConfig& config, bool remove) {
    const EditLabels labels{.read = "Failed to read MCP config: ",
                            .write = "Failed to write MCP config: ",
                            .create = "Failed to create MCP config directory: ",
                            .keep_backup = true};
    // Codex scopes are TOML, while every other file handled here is JSON.
    return edit_file(path, labels, [&](const std::optional<std::string_view>& old) {
        return agent == McpAgent::Codex ? edit_codex_text(old, name, config, remove)
                                        : edit_json_text(agent, old, name, config, remove);
    });
}

Unit apply_mcp_server_change(std::string_view scope, const OptionalProject& project, const std::string& name,
                             const McpServerConfig& config, bool remove) {
    // Any scope other than "user" is treated as the project's local section.
    const bool user = scope == "user";
    if (!user && !project) return fail("Open a project before managing local MCP servers");
    auto path = agent_config_dir(AgentConfigLocation::ClaudeJsonFile);
    if (!path) return fail(path.error());
    // The spellings under which the project may be keyed in "projects", passed on so
    // edit_claude_state_text can match any of them.
    const auto keys = user ? std::vector<std::string>{} : claude_project_key_variants(*project);
    // Claude Code keeps the file private: a new one is created that way too.
    const EditLabels labels{.read = "Failed to read Claude Code state: ",
                            .write = "Failed to update Claude Code MCP entry: ",
                            .create = "",
                            .keep_backup = false,
                            .new_mode = 0600};
    return edit_file(*path, labels, [&](const std::optional<std::string_view>& old) -> Result<NewText> {
        NewText next;
        // With no state file, a delete has nothing to remove. An add builds a minimal document,
        // such as {"mcpServers":{}} for user, and edits it with the same routine as a real file.
        if (!old) {
            if (remove) {
                next.unchanged = true;
                return next;
            }
            std::string key;
            if (!user) {
                // The new project key is the first variant that contains a slash, or else the
                // project string as given.
                auto slash = std::find_if(keys.begin(), keys.end(),
                                          [](const std::string& k) { return k.find('/') != std::string::npos; });
                key = slash != keys.end() ? *slash : *project;
            }
            std::string skeleton;
            if (user) {
                skeleton = R"({"mcpServers":{}})";
            } else {
                skeleton = R"({"projects":{)";
                append_json_string(skeleton, key);
                skeleton += R"(:{"mcpServers":{}}}})";
            }
            auto edit = edit_claude_state_text(skeleton, user ? ClaudeMcpScope::User : ClaudeMcpScope::Local,
                                               user ? std::vector<std::string>{} : std::vector<std::string>{key},
                                               name, config, remove);
            if (!edit) return fail(edit.error());
            // The pieces are joined into one owned string because before and after point into
            // skeleton, which is destroyed when the callback returns.
            next.owned = std::string(edit->before) + edit->replacement + std::string(edit->after);
            return next;
        }
        auto edit = edit_claude_state_text(*old, user ? ClaudeMcpScope::User : ClaudeMcpScope::Local, keys, name,
                                           config, remove);
        if (!edit) return fail(edit.error());
        if (edit->unchanged) {
            next.unchanged = true;
            return next;
        }
        // before and after point into the text edit_file read, which stays alive until the write,
        // so only the replaced span is copied.
        next.owned = std::move(edit->replacement);
        next.spliced = true;
        next.before = edit->before;
        next.after = edit->after;
        return next;
    });
}

Result<McpServerInfo> add_mcp_server(std::string_view agent, std::string_view scope, std::string_view name,
                                     const McpServerConfig& config, const OptionalProject& project) {
    return add_or_update(agent, scope, name, config, project, true);
}

Result<McpServerInfo> update_mcp_server(std::string_view agent, std::string_view scope, std::string_view name,
                                        const McpServerConfig& config, const OptionalProject& project) {
    return add_or_update(agent, scope, name, config, project, false);
}

// Deletion checks no name rule; the name is trimmed and must match an existing server.
Unit delete_mcp_server(std::string_view agent_key, std::string_view scope, std::string_view raw_name,
                       const OptionalProject& project) {
    auto agent = parse_mcp_agent(agent_key);
    if (!agent) return fail(agent.error());
    if (auto valid = validate_mcp_scope(*agent, scope, project); !valid) return fail(valid.error());
    const std::string name(trim_unicode_space(raw_name));
    auto servers = read_mcp_servers(agent_key, scope, project);
    if (!servers) return fail(servers.error());
    if (std::none_of(servers->begin(), servers->end(), [&](const McpServerInfo& s) { return s.name == name; }))
        return fail(fmt::format("MCP server '{}' does not exist", name));
    auto path = mcp_config_path(agent_key, scope, project);
    if (!path) return fail(path.error());
    // A placeholder: the JSON and TOML edits never read config when removing.
    const McpServerConfig empty;
    return is_claude_state_scope(*agent, scope) ? apply_mcp_server_change(scope, project, name, empty, true)
                                                : write_mcp_config_file(*agent, *path, name, empty, true);
}

}  // namespace mivora
