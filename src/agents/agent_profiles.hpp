#pragma once
// The agents the application runs: one profile each, holding everything the back end knows about
// an agent — its id and name, its program, the command line the back end types for it, and every
// way in which the back end treats it differently from the others. Code asks the profile instead
// of comparing agent ids. The interface keeps the same table (web/src/agents/agentProfiles.ts, its
// `program` is `executable` here); a test checks that the two name the same agents.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

// The command line the back end builds and types itself when the interface sends none:
// the program, then these words as the launch asks for them, then the session id.
struct AgentLaunchLine {
    std::string_view skip_permissions;  // when permissions are skipped
    std::string_view effort;            // followed by the effort level, when one is given
    std::string_view new_session;       // before the session id of a new conversation
    std::string_view resume;            // before the session id of a conversation to resume
};

// How the status runtime lets an agent's hook events through.
enum class AgentCorrelationGate {
    // Tool and permission events must match what the session has seen (gate_correlated_event).
    Correlated,
    // As Correlated, but tool activity also ends a wait for a permission the agent never reports as
    // answered (release_permission_on_tool_activity first).
    ToolActivityReleasesPermission,
    // Events with a correlation kind are matched to tool calls (correlate_tool_event); any other
    // event whose status overrides a pending permission clears it.
    ToolCalls,
    // Every event passes; the agent's events carry no correlation kind.
    AcceptAll,
};

// The ways the back end treats an agent specially.
struct AgentQuirks {
    AgentCorrelationGate correlation_gate = AgentCorrelationGate::AcceptAll;
    // Its event types are also read as Claude's lifecycle (prompt, sub-agent start and stop, turn end).
    bool reports_claude_lifecycle = false;
    // Its terminals start the usage watcher that follows the agent's rate limits.
    bool watches_usage = false;

    // Tool and permission events carry a correlation kind.
    constexpr bool correlates() const { return correlation_gate != AgentCorrelationGate::AcceptAll; }
};

// One agent. Ids are compared byte for byte (case-sensitive).
struct AgentProfile {
    std::string_view id;
    std::string_view display_name;  // shown to the user and used in error texts
    std::string_view executable;    // the program name searched on PATH
    std::span<const std::string_view> version_args;
    // The line the back end types for the agent; none when the interface always sends the line.
    std::optional<AgentLaunchLine> launch_line;
    AgentQuirks quirks;
};

// The six profiles in table order, which is the lookup order. It is not the order of the agent
// kinds: "qoder" follows "opencode".
std::span<const AgentProfile> agent_profiles();

// The profile whose id equals `id` exactly, or null.
const AgentProfile* agent_profile(std::string_view id);

// The agent of a terminal started without an agent id, whose line is typed when the interface
// sends none, and whose name stands for an agent id that has no profile: Claude Code.
const AgentProfile& default_agent_profile();

// True exactly for the ids of the table: "claude", "codex", "qoder", "antigravity", "opencode", "pi".
bool is_known_agent_id(std::string_view id);

// The agent's display name; the default agent's for an id without a profile.
std::string_view agent_display_name(std::string_view agent_id);

// The full path of the agent's installed program, or "不支持的智能体: {id}" for an id without a row,
// or "未找到 {displayName}，请在设置中重新检查安装状态" when it is not installed.
Result<std::string> resolve_agent_cli(std::string_view agent_id);

}  // namespace mivora
