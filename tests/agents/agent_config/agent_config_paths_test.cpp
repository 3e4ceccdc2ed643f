// Where each agent keeps its configuration: environment variables first, the home folder after.
#include <gtest/gtest.h>

#include <map>

#include "agents/agent_config/agent_config_paths.hpp"
#include "support/scoped_env.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using Location = AgentConfigLocation;

// The resolver takes the home folder as a Result and reads variables through a lookup function, so
// each case can supply its own home and environment without touching the process.
TEST(AgentConfigDir, VariablesDecideBeforeTheHomeFolder) {
    const Result<fs::path> home = fs::path("/home/u");
    const Result<fs::path> no_home = fail("no home");
    struct Case {
        const char* name;
        Location location;
        std::map<std::string, std::string> env;
        bool home_resolves;
        Result<fs::path> expected;
    };
    // An empty variable counts as unset, and a set one is used exactly as given, neither trimmed
    // nor made absolute. The JSON file lives inside the variable's folder when it is set, and
    // otherwise beside the default folder in home. OPENCODE_CONFIG_DIR beats XDG_CONFIG_HOME plus
    // "opencode". A failing home matters only when the fallback is used, and the error is then
    // kHomeUnresolvedError rather than the home's own text.
    const Case cases[] = {
        {"codex fallback", Location::CodexHome, {}, true, fs::path("/home/u/.codex")},
        {"codex variable", Location::CodexHome, {{"CODEX_HOME", "/opt/codex"}}, true, fs::path("/opt/codex")},
        {"an empty variable is unset", Location::CodexHome, {{"CODEX_HOME", ""}}, true, fs::path("/home/u/.codex")},
        {"taken as given", Location::CodexHome, {{"CODEX_HOME", " rel/dir "}}, true, fs::path(" rel/dir ")},
        {"claude fallback", Location::ClaudeConfigDir, {}, true, fs::path("/home/u/.claude")},
        {"claude variable", Location::ClaudeConfigDir, {{"CLAUDE_CONFIG_DIR", "/c"}}, true, fs::path("/c")},
        {"claude json beside the folder", Location::ClaudeJsonFile, {}, true, fs::path("/home/u/.claude.json")},
        {"claude json inside the variable's folder", Location::ClaudeJsonFile, {{"CLAUDE_CONFIG_DIR", "/c"}}, true,
         fs::path("/c/.claude.json")},
        {"opencode fallback", Location::OpenCodeConfigDir, {}, true, fs::path("/home/u/.config/opencode")},
        {"opencode under XDG_CONFIG_HOME", Location::OpenCodeConfigDir, {{"XDG_CONFIG_HOME", "/x"}}, true,
         fs::path("/x/opencode")},
        {"OPENCODE_CONFIG_DIR wins", Location::OpenCodeConfigDir,
         {{"XDG_CONFIG_HOME", "/x"}, {"OPENCODE_CONFIG_DIR", "/o"}}, true, fs::path("/o")},
        {"an empty OPENCODE_CONFIG_DIR gives way", Location::OpenCodeConfigDir,
         {{"XDG_CONFIG_HOME", "/x"}, {"OPENCODE_CONFIG_DIR", ""}}, true, fs::path("/x/opencode")},
        {"pi fallback", Location::PiAgentDir, {}, true, fs::path("/home/u/.pi/agent")},
        {"pi variable", Location::PiAgentDir, {{"PI_CODING_AGENT_DIR", "/p"}}, true, fs::path("/p")},
        {"a variable needs no home", Location::ClaudeJsonFile, {{"CLAUDE_CONFIG_DIR", "/c"}}, false,
         fs::path("/c/.claude.json")},
        {"a fallback does", Location::PiAgentDir, {}, false, fail(std::string(kHomeUnresolvedError))},
        {"an empty variable does too", Location::CodexHome, {{"CODEX_HOME", ""}}, false,
         fail(std::string(kHomeUnresolvedError))},
    };
    for (const auto& c : cases) {
        // Names absent from the map give nullopt, while an empty value is returned as present, so
        // treating empty as unset is the resolver's own rule.
        const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(resolve_agent_config_dir(c.location, c.home_resolves ? home : no_home, lookup), c.expected) << c.name;
    }
    EXPECT_EQ(kHomeUnresolvedError, "Unable to resolve the user home directory");
}

// These entry points read HOME and the real environment. With CLAUDE_CONFIG_DIR set to empty, the
// fallback under HOME is used; CODEX_HOME is taken as given; and the folders that no variable
// names are built under HOME.
TEST(AgentConfigDir, TheProcessLookupReadsHomeAndTheEnvironment) {
    testing::ScopedEnv home("HOME", "/home/tester");
    testing::ScopedEnv claude("CLAUDE_CONFIG_DIR", "");
    testing::ScopedEnv codex("CODEX_HOME", "/srv/codex");
    EXPECT_EQ(claude_user_settings_path(), fs::path("/home/tester/.claude/settings.json"));
    EXPECT_EQ(agent_config_dir(Location::CodexHome), fs::path("/srv/codex"));
    EXPECT_EQ(agent_hook_dir(), fs::path("/home/tester/.mivora/agent-hooks"));
    EXPECT_EQ(qoder_cn_home_dir(), fs::path("/home/tester/.qoder-cn"));
    EXPECT_EQ(antigravity_hook_dir(), fs::path("/home/tester/.gemini/config"));
    EXPECT_EQ(antigravity_cli_settings_path(), fs::path("/home/tester/.gemini/antigravity-cli/settings.json"));
    EXPECT_EQ(antigravity_legacy_settings_path(), fs::path("/home/tester/.gemini/settings.json"));
}

}  // namespace
}  // namespace mivora
