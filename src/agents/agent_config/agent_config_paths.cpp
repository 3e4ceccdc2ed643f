/*
 * Maps each agent location to a rule listing the environment variables to consult and a fallback
 * under the home folder. resolve_agent_config_dir takes the first variable whose value is
 * non-empty and joins its suffix. Only when no variable applies does it need the home folder, to
 * join the fallback names. agent_config_dir binds it to the real home and environment, and
 * under_home serves the fixed folders that follow no variable.
 */
#include "agents/agent_config/agent_config_paths.hpp"

#include <cstdlib>

#include "core/paths.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

struct LocationRule {
    // Variables in the order they are consulted, each with the name joined to its value.
    struct Variable {
        std::string_view name;
        std::string_view joined;  // empty: the value itself
    };
    // Two slots; a default-constructed slot has an empty name and is skipped.
    Variable variables[2];
    std::string_view fallback[3];  // names joined to the home folder; empty entries end the list
};

const LocationRule& rule_of(AgentConfigLocation location) {
    // An empty joined part means the variable's value is the folder itself.
    static const LocationRule codex{{{"CODEX_HOME", ""}, {}}, {".codex"}};
    static const LocationRule claude{{{"CLAUDE_CONFIG_DIR", ""}, {}}, {".claude"}};
    // With CLAUDE_CONFIG_DIR=/x this gives /x/.claude.json; unset or empty, it gives
    // ~/.claude.json.
    static const LocationRule claude_json{{{"CLAUDE_CONFIG_DIR", ".claude.json"}, {}}, {".claude.json"}};
    // XDG_CONFIG_HOME=/c gives /c/opencode, but only when OPENCODE_CONFIG_DIR is unset or empty.
    static const LocationRule opencode{{{"OPENCODE_CONFIG_DIR", ""}, {"XDG_CONFIG_HOME", "opencode"}},
                                       {".config", "opencode"}};
    static const LocationRule pi{{{"PI_CODING_AGENT_DIR", ""}, {}}, {".pi", "agent"}};
    switch (location) {
        case AgentConfigLocation::CodexHome: return codex;
        case AgentConfigLocation::ClaudeConfigDir: return claude;
        case AgentConfigLocation::ClaudeJsonFile: return claude_json;
        case AgentConfigLocation::OpenCodeConfigDir: return opencode;
        case AgentConfigLocation::PiAgentDir: return pi;
    }
    // Reached only for a value outside the enumerators, which falls back to the Codex rule.
    return codex;
}

Result<fs::path> under_home(std::initializer_list<std::string_view> names) {
    auto home = home_dir();
    if (!home) return fail(std::string(kHomeUnresolvedError));
    fs::path path = *home;
    for (auto name : names) path /= name;
    return path;
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
    // getenv needs a null-terminated name, hence the copy; a set but empty variable returns an
    // empty string.
    if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
    return std::nullopt;
}

Result<fs::path> resolve_agent_config_dir(AgentConfigLocation location, const Result<fs::path>& home,
                                          const EnvironmentLookup& environment) {
    const LocationRule& rule = rule_of(location);
    // The first variable that yields a path ends the search; later ones are not consulted.
    for (const auto& variable : rule.variables) {
        if (variable.name.empty()) continue;
        auto value = environment(variable.name);
        if (!value || value->empty()) continue;
        fs::path path(*value);
        if (!variable.joined.empty()) path /= variable.joined;
        return path;
    }
    // Home is checked only here, so a set variable works even when the home lookup failed.
    if (!home) return fail(std::string(kHomeUnresolvedError));
    fs::path path = *home;
    // Empty fallback entries are skipped, e.g. codex joins only ".codex".
    for (auto name : rule.fallback)
        if (!name.empty()) path /= name;
    return path;
}

Result<fs::path> agent_config_dir(AgentConfigLocation location) {
    // home_dir is evaluated on every call, even when a variable decides the result.
    return resolve_agent_config_dir(location, home_dir(), process_environment);
}

Result<fs::path> claude_user_settings_path() {
    auto dir = agent_config_dir(AgentConfigLocation::ClaudeConfigDir);
    // The home failure passes through unchanged.
    if (!dir) return dir;
    return *dir / "settings.json";
}

Result<fs::path> qoder_cn_home_dir() { return under_home({".qoder-cn"}); }
Result<fs::path> antigravity_hook_dir() { return under_home({".gemini", "config"}); }
Result<fs::path> antigravity_cli_settings_path() { return under_home({".gemini", "antigravity-cli", "settings.json"}); }
Result<fs::path> antigravity_legacy_settings_path() { return under_home({".gemini", "settings.json"}); }
Result<fs::path> agent_hook_dir() { return under_home({".mivora", "agent-hooks"}); }

}  // namespace mivora
