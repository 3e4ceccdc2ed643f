/*
 * Holds the fixed table of the six agent profiles and answers lookups by scanning it in table
 * order. The first row, Claude Code, is the default and names any id without a profile.
 * resolve_agent_cli combines the lookup with a search of PATH for the profile's program.
 */
#include "agents/agent_profiles.hpp"

#include <fmt/format.h>

#include <array>

#include "agents/agent_process.hpp"

namespace mivora {

namespace {

// One shared array with static storage, so every profile's span over it stays valid.
constexpr std::array<std::string_view, 1> kVersionArgs = {"--version"};

// Only Claude's profile carries a launch line; the others have none.
constexpr AgentLaunchLine kClaudeLaunchLine = {
    .skip_permissions = "--dangerously-skip-permissions",
    .effort = "--effort",
    .new_session = "--session-id",
    .resume = "--resume",
};

using enum AgentCorrelationGate;

// Row order is lookup order, and the first row must stay Claude because default_agent_profile
// takes the front row.
constexpr std::array<AgentProfile, 6> kAgentProfiles = {{
    {"claude", "Claude Code", "claude", kVersionArgs, kClaudeLaunchLine,
     {.correlation_gate = Correlated, .reports_claude_lifecycle = true, .watches_usage = true}},
    {"codex", "Codex", "codex", kVersionArgs, std::nullopt, {.correlation_gate = ToolActivityReleasesPermission}},
    {"antigravity", "Antigravity CLI", "agy", kVersionArgs, std::nullopt, {.correlation_gate = AcceptAll}},
    {"opencode", "OpenCode", "opencode", kVersionArgs, std::nullopt, {.correlation_gate = ToolCalls}},
    {"qoder", "Qoder CLI", "qoderclicn", kVersionArgs, std::nullopt, {.correlation_gate = ToolActivityReleasesPermission}},
    {"pi", "Pi", "pi", kVersionArgs, std::nullopt, {.correlation_gate = AcceptAll}},
}};

}  // namespace

std::span<const AgentProfile> agent_profiles() { return kAgentProfiles; }

// A linear scan returning the first row whose id matches exactly.
const AgentProfile* agent_profile(std::string_view id) {
    for (const auto& profile : kAgentProfiles) {
        if (profile.id == id) return &profile;
    }
    return nullptr;
}

const AgentProfile& default_agent_profile() { return kAgentProfiles.front(); }

bool is_known_agent_id(std::string_view id) { return agent_profile(id) != nullptr; }

std::string_view agent_display_name(std::string_view agent_id) {
    const AgentProfile* profile = agent_profile(agent_id);
    // An unknown id yields "Claude Code".
    return (profile ? *profile : default_agent_profile()).display_name;
}

Result<std::string> resolve_agent_cli(std::string_view agent_id) {
    const AgentProfile* profile = agent_profile(agent_id);
    // An unknown id fails before any PATH search.
    if (profile == nullptr) return fail(fmt::format("不支持的智能体: {}", agent_id));
    // The search uses the profile's program name, e.g. "qoder" looks for "qoderclicn".
    if (auto path = locate_executable_with_where(profile->executable)) return *path;
    return fail(fmt::format("未找到 {}，请在设置中重新检查安装状态", profile->display_name));
}

}  // namespace mivora
