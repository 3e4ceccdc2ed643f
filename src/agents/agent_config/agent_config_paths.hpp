#pragma once
// Where the agents keep their user-level configuration, and where Mivora keeps the hook files it
// owns in the user's home folder. One lookup for every feature that edits or reads the agents'
// files (hook installation, usage readers, skill folders).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

enum class AgentConfigLocation {
    CodexHome,          // CODEX_HOME, else ~/.codex
    ClaudeConfigDir,    // CLAUDE_CONFIG_DIR, else ~/.claude
    ClaudeJsonFile,     // CLAUDE_CONFIG_DIR/.claude.json, else ~/.claude.json
    OpenCodeConfigDir,  // OPENCODE_CONFIG_DIR, else XDG_CONFIG_HOME/opencode, else ~/.config/opencode
    PiAgentDir,         // PI_CODING_AGENT_DIR, else ~/.pi/agent
};

inline constexpr std::string_view kHomeUnresolvedError = "Unable to resolve the user home directory";

// An environment variable's value; none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
std::optional<std::string> process_environment(std::string_view name);

// The folder (or, for ClaudeJsonFile, the file) of `location`. A variable that is set to a
// non-empty value is taken exactly as given (not made absolute, not checked); an empty one counts
// as unset. Only the fallbacks need the home folder, so a failed home lookup fails only them, with
// kHomeUnresolvedError.
Result<std::filesystem::path> resolve_agent_config_dir(AgentConfigLocation location,
                                                       const Result<std::filesystem::path>& home,
                                                       const EnvironmentLookup& environment);

// The same over the user's home folder and the process environment.
Result<std::filesystem::path> agent_config_dir(AgentConfigLocation location);

// Claude Code's user settings (hooks, effort level, theme): ClaudeConfigDir + "settings.json".
Result<std::filesystem::path> claude_user_settings_path();

// Folders that do not follow an environment variable; each fails with kHomeUnresolvedError.
Result<std::filesystem::path> qoder_cn_home_dir();               // ~/.qoder-cn
Result<std::filesystem::path> antigravity_hook_dir();            // ~/.gemini/config (its "hooks.json")
Result<std::filesystem::path> antigravity_cli_settings_path();   // ~/.gemini/antigravity-cli/settings.json
Result<std::filesystem::path> antigravity_legacy_settings_path();  // ~/.gemini/settings.json (only cleaned)

// Mivora's own hook folder, ~/.mivora/agent-hooks: the shared agent hook script, the Antigravity
// status-line script with the status line it replaced, and the Antigravity quota snapshot.
Result<std::filesystem::path> agent_hook_dir();

}  // namespace mivora
